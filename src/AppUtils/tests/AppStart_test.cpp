/*
 * Runs the common start-up inside the test process and checks what it leaves behind: the stored
 * command line, the banner in the log, and hooks that turn RUV exceptions and Qt messages into log
 * records. The holder it returns keeps the hooks in place, so they are tried while it lives and
 * again after it is reset. The log capture is shared by all these steps and is cleared between
 * them. A second test starts twice in a child process, which must die.
 */
#include <csignal>
#include <cstdlib>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QMessageLogger>

#include "AppUtils/AppStart.h"
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "RUV/ErrorsSubsystem.h"
#include "TestSupport/EnvVarScope.h"
#include "TestSupport/ExeNameScope.h"
#include "TestSupport/RestoreScope.h"
#include "Utils/ExeName.h"
#include "Utils/QtMsgHandler.h"

namespace
{
    // Deriving from INonTraceable is what makes the exception hook pass this type over.
    class QuietError : public RUV::Exception, public RUV::INonTraceable
    {
    public:
        using RUV::Exception::Exception;
    };

    // Resolves the running test binary through /proc, so argv[0] is a real, absolute path.
    std::string SelfPath()
    {
        return boost::filesystem::read_symlink("/proc/self/exe").string();
    }

    // Matches only at the start of a record and returns the rest in capture order: with the prefix
    // "Info|R.Loading|", the record "Info|R.Loading|main()" yields "main()".
    std::vector<std::wstring> RecordsOf(const OxLogV2Test::TextCollector& capture, const std::wstring& tagAndNode)
    {
        std::vector<std::wstring> records;
        for (const std::wstring& text : capture.m_texts)
        {
            if (text.compare(0, tagAndNode.size(), tagAndNode) == 0)
            {
                records.push_back(text.substr(tagAndNode.size()));
            }
        }
        return records;
    }

    // The test program has run the deferred initialisers already, as a host may; the rest of the
    // sequence runs as in the media host.
    TEST(AppStart, CommonSequenceAndHooks)
    {
        const TestSupport::ExeNameScope exe;  // the start-up makes the record
        // Starts from a value other than -1, so the check below proves that the start-up
        // overwrites a variable that is already set.
        const TestSupport::EnvVarScope bearer("QT_BEARER_POLL_TIMEOUT", std::string("5"));
        // Runs even when an ASSERT leaves the test early, so no debug mode provider outlives it.
        const TestSupport::AtScopeEnd noProvider([] { OxLogV2::SetDebugModeProvider(nullptr); });
        // Must be in place before the start-up call, because the main() record and the banner are
        // written during that call.
        const auto capture = OxLogV2Test::CaptureAll();
        const std::string self = SelfPath();
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("a"), const_cast<char*>("b"),
                        const_cast<char*>("{"), const_cast<char*>("c"), const_cast<char*>("d"), nullptr};
        std::unique_ptr<Utils::IVirtualDestroy> holder = AppUtils::AppStartWithAsyncDest(6, argv);

        EXPECT_STREQ("-1", std::getenv("QT_BEARER_POLL_TIMEOUT"));
        const Utils::ExeName::CmdLine& main = Utils::ExeName::Instance().main;
        // Of the six arguments only those before "{" belong to main: the program, a and b.
        ASSERT_EQ(3, main.argc);
        EXPECT_STREQ("a", main.argv[1]);
        EXPECT_STREQ("b", main.argv[2]);

        EXPECT_EQ(std::vector<std::wstring>{L"main()"}, RecordsOf(*capture, L"Info|R.Loading|"));
        const std::vector<std::wstring> banner = RecordsOf(*capture, L"Info|R.UtilsDebugLog|");
        ASSERT_EQ(6u, banner.size());
        EXPECT_EQ(L"", banner[0]);
        EXPECT_EQ(std::wstring(36, L'-'), banner[1]);
        EXPECT_EQ(L"", banner[2]);
        EXPECT_EQ(L" Started...", banner[3]);
        EXPECT_EQ(L"ARGS:\n" + Utils::ExeName::Instance().Info(), banner[4]);
        EXPECT_EQ(L"", banner[5]);

        capture->m_texts.clear();
        try
        {
            RUV_THROW(RUV::Exception, L"traced failure");
        }
        catch (const RUV::Exception&)
        {
        }
        try
        {
            // Goes through the same throwing path as a traced exception, so only the type can keep
            // it out of the log.
            RUV::DoException<QuietError>(L"quiet failure", RUV_LOCATION);
        }
        catch (const RUV::Exception&)
        {
        }
        // A peer's bad bytes: their reader counts and says them, the hook leaves them out.
        try
        {
            const RUV::PeerInputScope peerInput;
            RUV::DoException<RUV::Exception>(L"the peer's bad text", RUV_LOCATION);
        }
        catch (const RUV::Exception&)
        {
        }
        // Unwinding has destroyed the PeerInputScope, so later exceptions are traced again.
        EXPECT_FALSE(RUV::InPeerInput());
        // Three exceptions were thrown, and only the first may leave a record.
        const std::vector<std::wstring> errors = RecordsOf(*capture, L"Error|R.RUV|");
        ASSERT_EQ(1u, errors.size());
        EXPECT_NE(std::wstring::npos, errors[0].find(L"traced failure"));

        capture->m_texts.clear();
        // A category is put in brackets unless it is "default", and the location is added only
        // when the message carries one.
        QMessageLogger("net.cpp", 12, "void f()", "net").warning("x");
        QMessageLogger("net.cpp", 13, "void f()", "default").warning("y");
        QMessageLogger().warning("z");
        QMessageLogger().critical("c");
        QMessageLogger().info("i");
        const std::vector<std::wstring> expectedQt = {L"QtWarning|R.QtMsg|[net] x @ net.cpp:12 void f()",
                                                      L"QtWarning|R.QtMsg|y @ net.cpp:13 void f()",
                                                      L"QtWarning|R.QtMsg|z", L"QtCritical|R.QtMsg|c",
                                                      L"QtInfo|R.QtMsg|i"};
        std::vector<std::wstring> qtRecords;
        for (const std::wstring& text : capture->m_texts)
        {
            // Keeps the whole text, unlike RecordsOf, so that the mapping of Qt types to level
            // names is compared too.
            if (text.find(L"|R.QtMsg|") != std::wstring::npos)
            {
                qtRecords.push_back(text);
            }
        }
        EXPECT_EQ(expectedQt, qtRecords);

        // A level the node does not admit: nothing written, later hooks still see the message.
        int seenByLaterHook = 0;
        {
            // Installed after the start-up's hook and removed at the end of this block; it counts
            // the messages that get past that hook.
            Utils::QtMsgHandler later([&seenByLaterHook](const Utils::QtMsgHandler::Msg&) {
                ++seenByLaterHook;
                return Utils::QtMsgHandler::Handled;
            });
            OxLogV2::RootNode().SetLevel(OxLogV2::LevelToMask(static_cast<OxLogV2::LogLevel>(OxLogV2::KnownLogLevel::Error)),
                                         true);
            capture->m_texts.clear();
            QMessageLogger().debug("hidden");
            EXPECT_TRUE(RecordsOf(*capture, L"QtDebug|").empty());
            EXPECT_EQ(1, seenByLaterHook);
            // Comes before the holder is reset: with the root still at Error, the missing warning
            // below could be due to the level and not to the removed hook.
            OxLogV2::RootNode().SetLevel(OxLogV2::LevelToMask(31), true);
        }

        // Destroying the holder takes both hooks away, so neither the warning nor the exception
        // below may be recorded.
        holder.reset();
        capture->m_texts.clear();
        QMessageLogger().warning("after");
        try
        {
            RUV_THROW(RUV::Exception, L"after");
        }
        catch (const RUV::Exception&)
        {
        }
        EXPECT_TRUE(RecordsOf(*capture, L"QtWarning|R.QtMsg|").empty());
        EXPECT_TRUE(RecordsOf(*capture, L"Error|R.RUV|").empty());
    }

    TEST(AppStartDeathTest, OncePerProcess)
    {
        const std::string self = SelfPath();
        char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
        // The statement runs in a child process, so the signal does not end the test program. The
        // variable first keeps the first holder alive during the second call, and the child's
        // standard error must contain the given text.
        EXPECT_EXIT(
            {
                auto first = AppUtils::AppStartWithAsyncDest(1, argv);
                AppUtils::AppStartWithAsyncDest(1, argv);
            },
            testing::KilledBySignal(SIGTERM), "g_pExeName == 0");
    }
}  // namespace
