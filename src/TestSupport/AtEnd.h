#pragma once

// What a test program would leave behind if it were killed (CTest kills it at its test's time-out):
// a folder outside its scratch folder, a process group of its own (a browser and its helpers). Each
// is named, while it exists, in the folder OX_TEST_AT_END that scripts/run-test-program.sh gives
// the program; once the program has ended, however it ended, that script ends every group and
// removes every folder still named there. Without that folder (the program run by hand) nothing is
// named. Any process of the program's may name things (the folder is the same for its children);
// each name goes with the object that made it, which the owner destroys once it has removed the
// folder or ended the group itself.
//     TestSupport::AtEnd home = TestSupport::AtEnd::Folder(path);
//     TestSupport::AtEnd browser = TestSupport::AtEnd::Group(pid);

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace TestSupport
{
    class AtEnd
    {
    public:
        // The folder and all in it.
        static AtEnd Folder(const std::string& path)
        {
            AtEnd name(Entry("folder." + path.substr(path.find_last_of('/') + 1)));
            if (!name.m_entry.empty() && ::symlink(path.c_str(), name.m_entry.c_str()) != 0)
                name.m_entry.clear();
            return name;
        }

        // Every process of the group.
        static AtEnd Group(pid_t group)
        {
            AtEnd name(Entry("group." + std::to_string(group)));
            if (!name.m_entry.empty())
            {
                std::FILE* file = group > 0 ? std::fopen(name.m_entry.c_str(), "wx") : nullptr;
                if (file == nullptr)
                    name.m_entry.clear();
                else
                    std::fclose(file);
            }
            return name;
        }

        AtEnd() = default;
        AtEnd(AtEnd&& other) noexcept : m_entry(std::move(other.m_entry)) { other.m_entry.clear(); }
        AtEnd& operator=(AtEnd&& other) noexcept
        {
            if (this != &other)
            {
                Release();
                m_entry = std::move(other.m_entry);
                other.m_entry.clear();
            }
            return *this;
        }
        AtEnd(const AtEnd&) = delete;
        AtEnd& operator=(const AtEnd&) = delete;
        ~AtEnd() { Release(); }

        // The name no longer stands: the owner has dealt with what it named.
        void Release()
        {
            if (!m_entry.empty())
                ::unlink(m_entry.c_str());
            m_entry.clear();
        }

    private:
        explicit AtEnd(std::string entry) : m_entry(std::move(entry)) {}

        // The path of a name in OX_TEST_AT_END; empty without that folder.
        static std::string Entry(const std::string& name)
        {
            const char* const folder = std::getenv("OX_TEST_AT_END");
            return folder != nullptr && *folder == '/' ? std::string(folder) + "/" + name : std::string();
        }

        std::string m_entry;
    };
}  // namespace TestSupport
