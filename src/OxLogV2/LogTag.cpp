/*
 * Gives log tags their names and levels, and converts between levels, masks, legacy numbers and
 * text. A tag is named either at construction or on the first call of Name, which derives the name
 * from the tag's dynamic type under the log mutex. The atomic m_nameFilled is set after m_pName,
 * so a thread that sees the flag may read the pointer without a lock. One table of known levels
 * serves both the text output and the legacy mapping.
 */
#include "OxLogV2/LogTag.h"

#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "OxLogV2/Log.h"
#include "Platform/PlatformThread.h"
#include "Platform/PlatformTypeName.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/IntToString.h"

namespace OxLogV2
{
    namespace
    {
        // Constant-initialised and never destroyed, so that static initialisers and destructors of
        // any file may log with the standard tags.
        union StandardTags
        {
            // The references below pick tags by index, so the order matters: tags[i] has level i +
            // 1, as tags[4] is "Warning" with level 5.
            constexpr StandardTags()
                : tags{{Tag::StaticInit(), "Important", 1},    {Tag::StaticInit(), "Error", 2},
                       {Tag::StaticInit(), "LogError", 3},     {Tag::StaticInit(), "LogTraceOnce", 4},
                       {Tag::StaticInit(), "Warning", 5},      {Tag::StaticInit(), "LogInfo", 6},
                       {Tag::StaticInit(), "Info", 7},         {Tag::StaticInit(), "LogTrace", 8}}
            {
            }
            // A union does not destroy its members by itself, so this empty body leaves the tags
            // usable during static destruction.
            ~StandardTags() {}

            Tag tags[8];
        };

        StandardTags g_standardTags;

        struct KnownLevel
        {
            LogLevel level;
            const char* name;
            int legacy;  // -1: none
        };

        // Levels missing here, such as 9, have no name and are shown as their number.
        constexpr KnownLevel c_knownLevels[] = {
            {0, "Off", 0},           {1, "Important", -1}, {2, "Error", 1},   {3, "LogError", -1},
            {4, "LogTraceOnce", -1}, {5, "Warning", 2},    {6, "LogInfo", -1}, {7, "Info", 3},
            {8, "LogTrace", -1},     {16, "User", 4},
        };

        std::string LevelName(int level)
        {
            for (const KnownLevel& known : c_knownLevels)
            {
                if (known.level == level)
                {
                    return known.name;
                }
            }
            return std::to_string(level);
        }
    }  // namespace

    const Tag& g_important = g_standardTags.tags[0];
    const Tag& g_error = g_standardTags.tags[1];
    const Tag& g_logError = g_standardTags.tags[2];
    const Tag& g_logTraceOnce = g_standardTags.tags[3];
    const Tag& g_warning = g_standardTags.tags[4];
    const Tag& g_logInfo = g_standardTags.tags[5];
    const Tag& g_info = g_standardTags.tags[6];
    const Tag& g_logTrace = g_standardTags.tags[7];

    // The pointer is kept, not copied: name must outlive this tag and its copies.
    Tag::Tag(const char* name, KnownLogLevel level) : Tag(level)
    {
        FillName(nullptr, name);
    }

    // Leaves the name unset for AutoInit. It can't be derived here, because during construction
    // typeid(*this) gives the base class, not the derived tag.
    Tag::Tag(KnownLogLevel level) : m_level(0), m_nameFilled(false), m_pName(nullptr), m_noTrim(false)
    {
        SetLevel(static_cast<LogLevel>(level));
    }

    // A name held in storage is duplicated, so that m_pName points into this tag's own string and
    // not into one that dies with other. A pointer from the caller is shared. An unnamed source
    // gives an unnamed copy, which later takes its name from its own type.
    Tag::Tag(const Tag& other)
        : m_level(other.m_level), m_nameFilled(false), m_pName(nullptr), m_noTrim(other.m_noTrim)
    {
        if (other.m_nameFilled.load())
        {
            if (other.m_nameStorage)
            {
                m_nameStorage.reset(new std::string(*other.m_nameStorage));
                m_pName = m_nameStorage->c_str();
            }
            else
            {
                m_pName = other.m_pName;
            }
            m_nameFilled.store(true);
        }
    }

    Tag::~Tag() = default;

    void Tag::SetLevel(LogLevel level)
    {
        // Level 0 means Off and is no level for a tag.
        RUV_ASSERT((level > 0) && (level < c_logLevelCount));
        m_level = level;
    }

    void Tag::FillName(const std::string* pName, const char* pChName)
    {
        FillNameUnlocked(pName, pChName);
    }

    // Names a tag once; a second call fails the first assertion. pName wins over pChName and is
    // copied, while pChName is only pointed to.
    void Tag::FillNameUnlocked(const std::string* pName, const char* pChName) const
    {
        RUV_ASSERT(!m_nameFilled.load());
        RUV_ASSERT((pName != nullptr) || (pChName != nullptr));
        if (pName != nullptr)
        {
            RUV_ASSERT(!pName->empty());
            m_nameStorage.reset(new std::string(*pName));
            m_pName = m_nameStorage->c_str();
        }
        else
        {
            RUV_ASSERT(pChName[0] != 0);
            m_pName = pChName;
        }
        m_nameFilled.exchange(true);
    }

    // Checks the flag twice: first without the lock, which keeps later calls cheap, then under the
    // mutex, as another thread may have named the tag meanwhile. The loser's text is dropped, so a
    // pointer already returned by Name stays valid.
    void Tag::AutoInit(Platform::Mutex& mutex) const
    {
        if (m_nameFilled.load())
        {
            return;
        }
        // Made and checked before the log mutex is taken (see LogLock): nothing under it can fail.
        const std::string name = GetRttiInfo();
        if (!OXLOG_ASSERT(!name.empty()))
        {
            return;
        }
        LogLock lock(mutex);
        if (!m_nameFilled.load())
        {
            m_nameStorage.reset(new std::string(name));
            m_pName = m_nameStorage->c_str();
            m_nameFilled.store(true);
        }
    }

    const char* Tag::Name(Platform::Mutex& mutex) const
    {
        AutoInit(mutex);
        // Null only after a failed naming, which is raised once the log mutex is released.
        return m_pName != nullptr ? m_pName : "";
    }

    std::string Tag::GetRttiInfo() const
    {
        // The tag is polymorphic, so this is the most derived type: a class N::TagDisk gives
        // "TagDisk" after the cut at the last "::", and then "Disk".
        std::string name = Platform::FormatTypeidName(typeid(*this).name());
        const size_t pos = name.rfind("::");
        if (pos != std::string::npos)
        {
            name.erase(0, pos + 2);
        }
        return CutTag(name);
    }

    // Removes one "Tag", trying the front first: "TagDisk" and "DiskTag" both give "Disk".
    // "Tagged" stays whole because no capital follows, and "Tag" itself stays, so a name that
    // isn't empty never becomes empty.
    std::string Tag::CutTag(const std::string& name)
    {
        if (name.size() <= 3)
        {
            return name;
        }
        if (name.compare(0, 3, "Tag") == 0 && name[3] >= 'A' && name[3] <= 'Z')
        {
            return name.substr(3);
        }
        if (name.compare(name.size() - 3, 3, "Tag") == 0)
        {
            return name.substr(0, name.size() - 3);
        }
        return name;
    }

    UserTag::UserTag() : Tag(KnownLogLevel::User) {}

    void InitStandartTags()
    {
        // The block is constant-initialised: nothing is left to create.
        RUV_ASSERT(g_info.Level() == static_cast<LogLevel>(KnownLogLevel::Info));
    }

    // Level n owns bit n - 1, and the result holds levels 1 to n: level 3 gives (1 << 3) - 1 = 7.
    LogLevelMask LevelToMask(LogLevel level)
    {
        if (level < 1)
        {
            return 0;
        }
        // Handled apart because shifting a 32-bit value by 32 is undefined.
        if (level >= 32)
        {
            return 0xFFFFFFFFu;
        }
        return (LogLevelMask(1) << level) - 1;
    }

    std::string LogLevelToString(LogLevel level)
    {
        return LevelName(level);
    }

    std::string LevelMaskToString(LogLevelMask mask)
    {
        if (mask == 0)
        {
            return LevelName(0);
        }
        int high = 31;
        // Ends because a zero mask has already returned.
        while ((mask & (LogLevelMask(1) << high)) == 0)
        {
            --high;
        }
        // An unbroken run from level 1 is written by its top level: 0x1f has high = 4, equals
        // LevelToMask(5) and gives "Warning]". A mask with gaps such as 0x50 is listed from the
        // highest bit down, as "Info/Warning" after the hexadecimal value.
        if (mask == LevelToMask(static_cast<LogLevel>(high + 1)))
        {
            return LevelName(high + 1) + "]";
        }
        std::string names;
        for (int bit = high; bit >= 0; --bit)
        {
            if ((mask & (LogLevelMask(1) << bit)) != 0)
            {
                if (!names.empty())
                {
                    names += "/";
                }
                names += LevelName(bit + 1);
            }
        }
        return fmt::format("{} ({})", Utils::IntToHexString(mask, true, 4), names);
    }

    bool LegacyLevelToLevel(int legacy, LogLevel& level)
    {
        for (const KnownLevel& known : c_knownLevels)
        {
            // The sign test keeps an input of -1 from matching entries that have no legacy number.
            // Legacy 2 gives level 5; with no match, level is left untouched.
            if (known.legacy >= 0 && known.legacy == legacy)
            {
                level = known.level;
                return true;
            }
        }
        return false;
    }
}  // namespace OxLogV2
