#pragma once

// The process-wide executable record (Utils::ExeName) for the life of the object. The record the
// process had is taken away and put back at the end; a record the test made meanwhile (through
// ExeName::Init, or code that calls it, such as the start-up) is dropped then.
//     TestSupport::ExeNameScope exe(TestSupport::StandInExe(dir / "mediahost"));   // config.ini beside it
//     TestSupport::ExeNameScope none;                                                // the start-up makes one

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "TestSupport/TestHelpers.h"
#include "Utils/ExeName.h"

namespace TestSupport
{
    class ExeNameScope
    {
    public:
        ExeNameScope() : m_saved(Utils::detail::ExchangeExeName(nullptr)) {}
        // Then makes the record of args: args[0] is the executable's path, which must exist.
        explicit ExeNameScope(const std::vector<std::string>& args) : ExeNameScope()
        {
            std::vector<char*> argv;
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            Utils::ExeName::Init(static_cast<int>(args.size()), argv.data(), "{", "}");
        }
        ~ExeNameScope() { Utils::detail::ExchangeExeName(std::move(m_saved)); }
        ExeNameScope(const ExeNameScope&) = delete;
        ExeNameScope& operator=(const ExeNameScope&) = delete;

    private:
        std::unique_ptr<Utils::ExeName> m_saved;
    };

    // Writes a stand-in file at path (the record must name a file that exists) and gives the
    // arguments of a record that names it.
    inline std::vector<std::string> StandInExe(const boost::filesystem::path& path)
    {
        WriteFile(path, "x");
        return {path.string()};
    }
}  // namespace TestSupport
