/*
 * Keeps the list of directions in the order they were added and describes it as text. Both ways of
 * adding end in the same checks, so listed entries are complete and their ids differ. The lookups
 * and the description rely on that. The list takes no lock of its own.
 */
#include "OxLogV2/LogDirections.h"

#include <algorithm>
#include <typeinfo>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "Platform/PlatformTypeName.h"
#include "RUV/ErrorsSubsystem.h"

namespace OxLogV2
{
    namespace
    {
        template <class T>
        std::wstring ObjectInfo(const T& object)
        {
            // The argument is a reference to an interface, so typeid yields the class of the
            // actual object. Only the part after the last "::" is kept: "OxLogV2::DevNull" becomes
            // "DevNull".
            std::string name = Platform::FormatTypeidName(typeid(object).name());
            const size_t pos = name.rfind("::");
            if (pos != std::string::npos)
            {
                name.erase(0, pos + 2);
            }
            const std::wstring info = object.Info();
            std::wstring text(name.begin(), name.end());
            if (!info.empty())
            {
                text += fmt::format(L" '{}'", info);
            }
            return text;
        }
    }  // namespace

    LogDirections::Direction::Direction(const std::string& id, const boost::shared_ptr<IFormatter>& formatter,
                                        const boost::shared_ptr<IOutputDevice>& output)
        : m_id(id), m_formatter(formatter), m_output(output)
    {
    }

    bool LogDirections::Direction::Valid() const
    {
        return !m_id.empty() && m_formatter && m_output;
    }

    std::wstring LogDirections::Direction::Info() const
    {
        // Dereferences both pointers, so it may be called only on a direction for which Valid()
        // holds, as Add ensures for listed ones.
        return fmt::format(L"id '{}'; formatter {}; device {}", std::wstring(m_id.begin(), m_id.end()),
                           ObjectInfo(*m_formatter), ObjectInfo(*m_output));
    }

    void LogDirections::Add(const Direction& dir)
    {
        RUV_ASSERT(dir.Valid());
        RUV_ASSERT_MSG(Find(dir.m_id) == nullptr, "Dublicate direction: " + dir.m_id);
        m_list.push_back(dir);
    }

    void LogDirections::Add(const std::string& id, const boost::shared_ptr<IFormatter>& formatter,
                            const boost::shared_ptr<IOutputDevice>& output)
    {
        Add(Direction(id, formatter, output));
    }

    bool LogDirections::Remove(const std::string& id)
    {
        // Add refuses a second entry with the same id, so the first match is the only one.
        const auto it = std::find_if(m_list.begin(), m_list.end(), [&id](const Direction& d) { return d.m_id == id; });
        if (it == m_list.end())
        {
            return false;
        }
        m_list.erase(it);
        return true;
    }

    void LogDirections::Clear()
    {
        m_list.clear();
    }

    const LogDirections::Direction* LogDirections::Find(const std::string& id) const
    {
        for (const Direction& dir : m_list)
        {
            if (dir.m_id == id)
            {
                // Points into the vector: a later Add, Remove or Clear can leave it dangling, so
                // don't keep it across changes.
                return &dir;
            }
        }
        return nullptr;
    }

    std::wstring LogDirections::Info() const
    {
        std::wstring text;
        for (size_t i = 0; i < m_list.size(); ++i)
        {
            if (i != 0)
            {
                text += L"\n";
            }
            text += m_list[i].Info();
        }
        return text;
    }
}  // namespace OxLogV2
