#pragma once

// Levels, level masks and the tags that carry a level and a name on every record.
//
// A node lets a record through when bit (level - 1) of its mask is set. Usable tag levels are 1 to
// 31. Tags are shared by all threads; their level is fixed when they are built and their name is
// set once (a user tag names itself from its class name on first use).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Platform
{
    class Mutex;
}

namespace OxLogV2
{
    using LogLevel = std::int16_t;
    using LogLevelMask = std::uint32_t;

    // Bound of the tag levels, not a level itself.
    constexpr LogLevel c_logLevelCount = 32;

    // The levels with a name of their own.
    enum class KnownLogLevel : LogLevel
    {
        Off = 0,
        Important = 1,
        Error = 2,
        LogError = 3,
        LogTraceOnce = 4,
        Warning = 5,
        LogInfo = 6,
        Info = 7,
        LogTrace = 8,
        User = 16,
    };

    class Tag
    {
    public:
        // name must be a static text that outlives the tag. Level outside 1..31 and an empty name
        // are hard assertions.
        Tag(const char* name, KnownLogLevel level);
        // A tag named later by FillName (or by AutoInit from its class name).
        explicit Tag(KnownLogLevel level);
        Tag(const Tag& other);
        Tag& operator=(const Tag&) = delete;
        virtual ~Tag();

        void SetLevel(LogLevel level);
        // Names the tag once: from pName (copied) when given, else from the static text pChName.
        // Naming twice, no text or an empty text are hard assertions.
        void FillName(const std::string* pName, const char* pChName);
        // Names a tag without a name from its class name; double-checked under mutex (the log
        // mutex), so concurrent first uses name it once. Any thread.
        void AutoInit(Platform::Mutex& mutex) const;
        // AutoInit, then the name. Any thread.
        const char* Name(Platform::Mutex& mutex) const;

        LogLevel Level() const { return m_level; }
        bool NoTrim() const { return m_noTrim; }

        // The dynamic class name without namespaces, through CutTag.
        std::string GetRttiInfo() const;
        // "TagPacket" gives "Packet", "UserTag" gives "User", "Tag" and "Tagged" stay.
        static std::string CutTag(const std::string& name);

        // For the process-wide standard tags only: constant-initialised, usable by any static
        // initialiser.
        struct StaticInit
        {
        };
        constexpr Tag(StaticInit, const char* name, LogLevel level)
            : m_level(level), m_nameFilled(true), m_pName(name), m_nameStorage(), m_noTrim(false)
        {
        }

    private:
        void FillNameUnlocked(const std::string* pName, const char* pChName) const;

        LogLevel m_level;
        mutable std::atomic<bool> m_nameFilled;
        mutable const char* m_pName;
        mutable std::unique_ptr<std::string> m_nameStorage;
        bool m_noTrim;
    };

    // Level User (16); named from the most derived class name on first use ("TagPacket" gives
    // "Packet", a plain UserTag gives "User").
    class UserTag : public Tag
    {
    public:
        UserTag();
    };

    // The standard tags; they exist from load time and are never freed.
    extern const Tag& g_important;     // "Important", 1
    extern const Tag& g_error;         // "Error", 2
    extern const Tag& g_logError;      // "LogError", 3
    extern const Tag& g_logTraceOnce;  // "LogTraceOnce", 4
    extern const Tag& g_warning;       // "Warning", 5
    extern const Tag& g_logInfo;       // "LogInfo", 6
    extern const Tag& g_info;          // "Info", 7
    extern const Tag& g_logTrace;      // "LogTrace", 8

    // Makes sure the standard tags are usable (they are from load time on).
    void InitStandartTags();

    // Levels 1..level: below 1 gives 0, 32 and above give every bit.
    LogLevelMask LevelToMask(LogLevel level);
    // The known name, or the level in decimal.
    std::string LogLevelToString(LogLevel level);
    // "Off", "<name>]" for a mask admitting every level up to one, else "0x........ (a/b/...)".
    std::string LevelMaskToString(LogLevelMask mask);

    // The known level for a legacy number of the level-option string; false for another number.
    bool LegacyLevelToLevel(int legacy, LogLevel& level);
}  // namespace OxLogV2
