/*
 * Checks the tags that classify records, with their names and levels, and the conversion of levels
 * into masks and text. Level n stands for bit n - 1 of a mask, and LevelToMask sets the bits of
 * all levels from 1 to n. A tag's name is either given or derived from its class, and it can be
 * filled only once. Rejected levels and a second naming end the process, so they run in children.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "OxLogV2/LogRoot.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "OxLogV2/LogTag.h"

using namespace OxLogV2;

namespace
{
    // These class names are test data, since the tag name is cut from them: TagX gives "X", MyTag
    // gives "My", and Tagged stays whole although it starts with "Tag".
    class TagX : public UserTag
    {
    };
    class Tagged : public UserTag
    {
    };
    class MyTag : public UserTag
    {
    };
}  // namespace

TEST(LogTag, StandardTagsHaveTheirNamesAndLevels)
{
    struct Case
    {
        const Tag& tag;
        const char* name;
        LogLevel level;
    };
    const Case cases[] = {{g_important, "Important", 1}, {g_error, "Error", 2},  {g_logError, "LogError", 3},
                          {g_logTraceOnce, "LogTraceOnce", 4}, {g_warning, "Warning", 5}, {g_logInfo, "LogInfo", 6},
                          {g_info, "Info", 7}, {g_logTrace, "LogTrace", 8}};
    for (const Case& c : cases)
    {
        EXPECT_STREQ(c.name, c.tag.Name(Instance().LogMutex()));
        EXPECT_EQ(c.level, c.tag.Level());
        EXPECT_FALSE(c.tag.NoTrim());
    }
}

TEST(LogTag, UserTagsAreNamedFromTheirClass)
{
    Platform::Mutex& mutex = Instance().LogMutex();
    EXPECT_STREQ("X", TagX().Name(mutex));
    EXPECT_STREQ("Tagged", Tagged().Name(mutex));
    EXPECT_STREQ("My", MyTag().Name(mutex));
    const UserTag user;
    EXPECT_STREQ("User", user.Name(mutex));
    EXPECT_EQ(16, user.Level());

    // A copy keeps its own name storage.
    const Tag* copy = new Tag(user);
    EXPECT_STREQ("User", copy->Name(mutex));
    delete copy;

    // "Tag" alone is kept, as cutting it would leave no name, and "Tagx" is kept because a
    // lower-case letter follows the prefix.
    EXPECT_EQ("Tag", Tag::CutTag("Tag"));
    EXPECT_EQ("Tagx", Tag::CutTag("Tagx"));
}

TEST(LogTag, NamedTagAndLevelBounds)
{
    const Tag access("Access", KnownLogLevel::User);
    EXPECT_STREQ("Access", access.Name(Instance().LogMutex()));
    Tag t(KnownLogLevel::Info);
    // 31 is the highest level that SetLevel takes; 32 is refused.
    t.SetLevel(31);
    EXPECT_EQ(31, t.Level());
    const std::string name = "Late";
    // The name comes through one of the two pointers, with the other null. This works because t
    // was made without a name.
    t.FillName(&name, nullptr);
    EXPECT_STREQ("Late", t.Name(Instance().LogMutex()));
}

TEST(LogTagDeathTest, BadLevelsAndDoubleNaming)
{
    Tag t(KnownLogLevel::Info);
    EXPECT_EXIT(t.SetLevel(0), testing::KilledBySignal(SIGTERM), "\\(level > 0\\) && \\(level < c_logLevelCount\\)");
    EXPECT_EXIT(t.SetLevel(32), testing::KilledBySignal(SIGTERM), "level < c_logLevelCount");
    // The constructor has already filled the name, so even a first call of FillName is one too
    // many.
    Tag named("Named", KnownLogLevel::Info);
    EXPECT_EXIT(named.FillName(nullptr, "Again"), testing::KilledBySignal(SIGTERM), "!m_nameFilled.load\\(\\)");
}

TEST(LogTag, MasksAndLevelTexts)
{
    struct Case
    {
        LogLevelMask mask;
        const char* text;
    };
    // A closing bracket marks an unbroken run from level 1 up to the named level: 0x7F is levels 1
    // to 7, hence "Info]". A mask with gaps is shown in hex with its levels from the highest down:
    // 0x10005 has bits 16, 2 and 0, hence 17, LogError (3) and Important (1).
    const Case cases[] = {
        {0, "Off"},
        {0x7F, "Info]"},
        {0x1F, "Warning]"},
        {0x1, "Important]"},
        {0xFFFF, "User]"},
        {0x3FF, "10]"},
        {0xFFFFFFFF, "32]"},
        {0x80, "0x00000080 (LogTrace)"},
        {0x10005, "0x00010005 (17/LogError/Important)"},
        {0x8004, "0x00008004 (User/LogError)"},
        {0x8002, "0x00008002 (User/Error)"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.text, LevelMaskToString(c.mask)) << std::hex << c.mask;
    }

    EXPECT_EQ("9", LogLevelToString(9));
    EXPECT_EQ("User", LogLevelToString(16));
    EXPECT_EQ("Off", LogLevelToString(0));

    // Levels below 1 give an empty mask.
    EXPECT_EQ(0u, LevelToMask(-1));
    EXPECT_EQ(0u, LevelToMask(0));
    EXPECT_EQ(0x1u, LevelToMask(1));
    EXPECT_EQ(0x7Fu, LevelToMask(7));
    EXPECT_EQ(0xFFFFu, LevelToMask(16));
    EXPECT_EQ(0x7FFFFFFFu, LevelToMask(31));
    // From 32 on the mask is full; shifting a 32-bit value by 32 would be undefined in C++, so
    // this edge deserves its own check.
    EXPECT_EQ(0xFFFFFFFFu, LevelToMask(32));
    EXPECT_EQ(0xFFFFFFFFu, LevelToMask(40));
}
