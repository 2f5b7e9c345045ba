#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <QString>

#include <gtest/gtest.h>

#include "AppUtils/AppConfigInstance.h"
#include "AppUtils/TrimmLogMsg.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/LogRoot.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"
#include "OxLogV2/tests/LogLockOrderHarness.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "TestSupport/OwnProcess.h"
#include "TestSupport/ScratchDir.h"

using namespace AppUtils;

namespace
{
    std::wstring Marker(int count) { return L"\n<-Cut " + std::to_wstring(count) + L" symbols->\n"; }

    std::wstring Numbered(size_t n)
    {
        std::wstring s;
        for (size_t i = 0; i < n; ++i)
        {
            s += static_cast<wchar_t>(L'a' + i % 26);
        }
        return s;
    }
}  // namespace

TEST(TrimmLogMsg, WideStrings)
{
    const TrimmLogMsgParam param(8800, 200);
    std::wstring whole = Numbered(9000);
    TrimmLogMsg(whole, param);
    EXPECT_EQ(Numbered(9000), whole);

    const std::wstring src = Numbered(10000);
    std::wstring dst;
    TrimmLogMsg(src, dst, param);
    EXPECT_EQ(src.substr(0, 8800) + Marker(1000) + src.substr(9800), dst);

    struct Case
    {
        size_t size;
        std::uint64_t head;
        std::uint64_t tail;
        std::wstring expected;
    };
    const std::wstring s100 = Numbered(100);
    const Case cases[] = {
        {100, 10, 0, s100.substr(0, 10) + Marker(90)},                     // no tail: ends with the marker
        {25, 10, 10, Numbered(25)},                                         // cut shorter than the marker
        {100, 0, 10, Marker(90) + s100.substr(90)},                         // no head
        {100, 50, 50, s100},                                                // exactly fits
        {100, ~0ull, ~0ull, s100},                                          // huge lengths do not wrap
        {0, 0, 0, L""},
    };
    for (const Case& c : cases)
    {
        const std::wstring in = Numbered(c.size);
        std::wstring out = L"junk";
        TrimmLogMsg(in, out, TrimmLogMsgParam(c.head, c.tail));
        EXPECT_EQ(c.expected, out) << c.size << " " << c.head << "/" << c.tail;
    }
}

TEST(TrimmLogMsg, QtStringsKeepSurrogatePairs)
{
    // 61 units: 'x' * 19, a surrogate pair at 19..20 (the low half at the head position 20), 'y' * 40.
    QString s = QString(19, QChar('x')) + QString::fromUcs4(U"\U0001F600", 1) + QString(40, QChar('y'));
    ASSERT_EQ(61, s.size());
    QString out;
    TrimmLogMsg(s, out, TrimmLogMsgParam(20, 0));
    // The head keeps the whole pair; the count is one smaller.
    EXPECT_EQ(s.left(21) + QString::fromStdWString(Marker(40)), out);

    // The tail would begin with a low half: the whole pair goes into the cut part.
    QString t = QString(30, QChar('x')) + QString::fromUcs4(U"\U0001F600", 1) + QString(9, QChar('y'));
    TrimmLogMsg(t, TrimmLogMsgParam(2, 10));
    EXPECT_EQ(QString(2, QChar('x')) + QString::fromStdWString(Marker(30)) + QString(9, QChar('y')), t);

    // The tail would be the low half alone, the pair ending the string: the pair goes into the
    // cut part and no tail is kept.
    QString u = QString(30, QChar('x')) + QString::fromUcs4(U"\U0001F600", 1);
    TrimmLogMsg(u, TrimmLogMsgParam(3, 1));
    EXPECT_EQ(QString(3, QChar('x')) + QString::fromStdWString(Marker(29)), u);

    QString shortText("short");
    TrimmLogMsg(shortText, TrimmLogMsgParam(1, 1));
    EXPECT_EQ(QString("short"), shortText);
}

TEST(TrimmLogMsg, LengthsText)
{
    for (const char* text : {"8800/200", "/8800/200", "8800/200/", "8800//200"})
    {
        const TrimmLogMsgParam param{std::string(text)};
        EXPECT_EQ(8800u, param.m_head) << text;
        EXPECT_EQ(200u, param.m_tail) << text;
    }
}

// The lengths come from config.ini: a malformed value is a reported error, never a stop.
TEST(TrimmLogMsg, BadLengthsAreErrors)
{
    for (const char* text : {"8800", "1/2/3", "a/2", "2/b", "", "/", "-1/2"})
    {
        try
        {
            TrimmLogMsgParam param{std::string(text)};
            ADD_FAILURE() << "accepted '" << text << "'";
        }
        catch (const RUV::Exception& e)
        {
            EXPECT_EQ(L"Bad log trimming lengths '" + Utils::Utf8ToWstring(text) + L"': expected <head>/<tail>",
                e.Message())
                << text;
        }
    }
}

TEST(TrimmLogMsgDeathTest, BadModeIndex)
{
    HLLogLevel mode;
    EXPECT_EXIT(mode.SetValueIndex(3), testing::KilledBySignal(SIGTERM), "RawInfo\\(\\).IsValidIndex\\(val\\)");
}

TEST(TrimmLogMsg, ModeNames)
{
    HLLogLevel mode;
    EXPECT_EQ("llDisabled", mode.ToString());
    EXPECT_TRUE(mode.FromString("llNoLim", false));
    EXPECT_EQ(2, mode.CastToInt());
    EXPECT_FALSE(mode.FromString("llnolim", false));
    EXPECT_EQ(HLLogLevel(HLLogLevel::llNoLim), mode);
    try
    {
        mode.FromString("bad", true);
        ADD_FAILURE() << "no exception";
    }
    catch (const OxMeta::SmartEnum::ConvertionException& e)
    {
        EXPECT_NE(std::wstring::npos, e.Message().find(L"Enum (N8AppUtils10HLLogLevelE) does not have value of bad")) << e.Message();
    }
    EXPECT_EQ(HLLogLevel(HLLogLevel::llNoLim), mode);
    EXPECT_TRUE(HLLogLevel(HLLogLevel::llDisabled) < HLLogLevel(HLLogLevel::llRestricted));
    EXPECT_EQ((std::vector<std::string>{"llDisabled", "llRestricted", "llNoLim"}), OxMeta::SmartEnumValues(mode));
}

TEST(TrimmLogMsg, RootTrimsRecordsOnlyWhenRestricted)
{
    OX_TEST_NEEDS_OWN_PROCESS("the log root keeps the first trimmer made in the process for good");
    OxLogV2::LogRoot& root = OxLogV2::Instance();
    std::wstring out;
    const std::wstring text = Numbered(40);

    // Without the application configuration the mode is not applied.
    ASSERT_FALSE(AppConfigInstanceInitialized());
    SetLogTrimmMode(root, HLLogLevel(HLLogLevel::llRestricted));
    EXPECT_FALSE(root.TrimmingOn());
    root.TrimmAndCopy(text, out);
    EXPECT_EQ(text, out);

    // The lengths come from the configuration's "LogOxLogTrimm".
    {
        const TestSupport::ScratchDir dir("trimm");
        std::ofstream((dir.Path() / "config.ini").string()) << "LogOxLogTrimm = 10/5\n";
        AppConfigInstanceSet(AppConfigParams(L"", dir.Path().string(), false));
    }
    SetLogTrimmMode(root, HLLogLevel(HLLogLevel::llRestricted));
    EXPECT_TRUE(root.TrimmingOn());
    root.TrimmAndCopy(text, out);
    EXPECT_EQ(text.substr(0, 10) + Marker(25) + text.substr(35), out);
    // The lengths are read once.
    SetLogTrimmMode(root, HLLogLevel(HLLogLevel::llNoLim), "not read again");
    root.TrimmAndCopy(text, out);
    EXPECT_EQ(text, out);
    SetLogTrimmMode(root, HLLogLevel(HLLogLevel::llRestricted), "");
    root.TrimmAndCopy(text, out);
    EXPECT_EQ(text.substr(0, 10) + Marker(25) + text.substr(35), out);
    SetLogTrimmMode(root, HLLogLevel(HLLogLevel::llDisabled), "");
}

TEST(TrimmLogMsgDeathTest, BadLengthsAreReportedWhileAnExceptionHookLogs)
{
    // The lengths are checked with the log mutex released: raising with it held would wait for
    // the RUV mutex while a logging exception hook on another thread waits for the log mutex.
    EXPECT_EXIT(
        {
            const TestSupport::ScratchDir dir("trimm-bad");
            std::ofstream((dir.Path() / "config.ini").string()) << "LogOxLogTrimm = 10-5\n";
            AppConfigInstanceSet(AppConfigParams(L"", dir.Path().string(), false));
            OxLogV2Test::RunAgainstALoggingHook([] {
                try
                {
                    SetLogTrimmMode(OxLogV2::Instance(), HLLogLevel(HLLogLevel::llRestricted));
                    std::fputs("no exception\n", stderr);
                }
                catch (const RUV::Exception& e)
                {
                    std::fputs(Utils::WstringToUtf8(e.Message() + L"\n").c_str(), stderr);
                }
            });
            std::_Exit(OxLogV2::Instance().TrimmingOn() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "^Bad log trimming lengths '10-5': expected <head>/<tail>\n$");
}
