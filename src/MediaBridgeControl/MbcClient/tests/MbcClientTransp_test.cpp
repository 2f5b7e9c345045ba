// The media host's choice of link: "MbcRemoteServer" first, then a TCP argument, then a
// shared-memory argument; a TCP choice is proved by a listening server that sees the connection.

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <gtest/gtest.h>

#include "AppUtils/AppConfigInstance.h"
#include "MediaBridgeControl/MbcClient/MbcClientTransp.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "MediaBridgeControl/TcpTransp.h"
#include "MediaBridgeControl/tests/ShmTranspTestSupport.h"
#include "OxLogV2/Log.h"
#include "TestSupport/AppConfigScope.h"
#include "TestSupport/ScratchDir.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace MbcClientTranspTests
{
    using namespace MediaBridgeControl;
    using ShmTest::RecordingOwner;

    // Gives the server end and the client end a message thread each. The test body runs on neither
    // of them and reaches the transports through blocking calls, which also order its access to
    // the members.
    class MbcClientTranspTest : public testing::Test
    {
    protected:
        MbcClientTranspTest()
            : m_serverThread("ChooserSrv", Platform::Thread::NormalPriority, true, true, 0),
              m_thread("ChooserCli", Platform::Thread::NormalPriority, true, true, 0),
              m_log(OxLogV2::RootNode(), "MbcClientTranspTest", true, OxLogV2::Allow)
        {
        }

        ~MbcClientTranspTest() override
        {
            // Both transports must go on the threads they live on, so they are reset there before
            // the members are destroyed. The later destruction of the unique_ptr members then
            // finds nothing to do.
            iCore::MsgThreadFnBlocked(m_thread, [this]() { m_transp.reset(); });
            iCore::MsgThreadFnBlocked(m_serverThread, [this]() { m_server.reset(); });
        }

        // A TCP server transport on 127.0.0.1; its port.
        int Listen()
        {
            OxNet::HostAddr bound;
            iCore::MsgThreadFnBlocked(m_serverThread, [&]() {
                // Port 0 lets the system pick a free port, so parallel runs do not collide; bound
                // receives the address that was really taken.
                m_server = CreateTcpServerTransp(m_log, 0, m_serverOwner, &bound, nullptr);
                m_serverOwner.transp = m_server.get();
            });
            return bound.Port();
        }

        static MbcTranspCtorParams::RawValueFn Config(boost::optional<std::string> remoteServer)
        {
            // Captures the value by copy, so the reader may outlive the argument. The function
            // itself is never empty, which keeps the process-wide configuration out of the tests
            // that use it, even for boost::none.
            return [remoteServer](const std::string& key) {
                return key == "MbcRemoteServer" ? remoteServer : boost::none;
            };
        }

        // Chooses on the client thread; the text of what was thrown, or empty.
        std::string Choose(const ClientMbcTranspArg& arg, const MbcTranspCtorParams::RawValueFn& config)
        {
            std::string thrown;
            iCore::MsgThreadFnBlocked(m_thread, [&]() {
                // The exception is caught on the client thread, where it is thrown, and carried to
                // the test as text. An empty result thus stands for success, which the tests check
                // before they look at the transport.
                try
                {
                    m_transp = CreateClientMbcTransport(MbcTranspCtorParams{m_thread, m_log, m_owner, arg, config});
                    m_owner.transp = m_transp.get();
                }
                catch (const RUV::BaseException& e)
                {
                    thrown = Utils::WstringToUtf8(e.Message());
                }
            });
            return thrown;
        }

        bool ChoseShMem()
        {
            bool shMem = false;
            // The cast of a null pointer gives null, so false can also mean that there is no
            // transport. Tests that expect TCP therefore also wait for the server to see the
            // connection.
            iCore::MsgThreadFnBlocked(m_thread, [&]() { shMem = dynamic_cast<ShMemTransp*>(m_transp.get()) != nullptr; });
            return shMem;
        }

        iCore::MsgThread m_serverThread;
        iCore::MsgThread m_thread;
        OxLogV2::Log m_log;
        // The owners are declared before the transports that hold references to them, so they are
        // destroyed later.
        RecordingOwner m_serverOwner;
        RecordingOwner m_owner;
        std::unique_ptr<IMbcTransp> m_server;
        std::unique_ptr<IMbcTransp> m_transp;
    };

    TEST_F(MbcClientTranspTest, TheConfiguredServerWinsOverEveryArgument)
    {
        const int port = Listen();
        ASSERT_GT(port, 0);
        // The segment name is a valid choice in itself, so the test shows that the configured
        // address beats an argument that would have worked.
        ASSERT_EQ("", Choose(ShMemArg{ShmTest::UniqueName("chooser")}, Config("127.0.0.1:" + std::to_string(port))));
        EXPECT_FALSE(ChoseShMem());
        EXPECT_TRUE(m_serverOwner.WaitStates({"Connected"}));
        EXPECT_TRUE(m_owner.WaitStates({"Connected"}));
    }

    TEST_F(MbcClientTranspTest, ATcpArgumentWinsOverNothingConfigured)
    {
        const int port = Listen();
        // The reader is present but returns nothing, so the address can come only from the
        // argument.
        ASSERT_EQ("", Choose(TcpClientArg{OxNet::HostAddr("127.0.0.1", port)}, Config(boost::none)));
        EXPECT_FALSE(ChoseShMem());
        EXPECT_TRUE(m_serverOwner.WaitStates({"Connected"}));
    }

    TEST_F(MbcClientTranspTest, ASegmentNameGivesTheSharedMemoryClient)
    {
        ASSERT_EQ("", Choose(ShMemArg{ShmTest::UniqueName("chooser")}, Config(boost::none)));
        EXPECT_TRUE(ChoseShMem());
        // No such segment: the transport says so through its state, not by throwing.
        EXPECT_TRUE(iCoreTest::WaitFor([&]() {
            const std::vector<std::string> states = m_owner.States();
            // rfind with position 0 tests for a prefix, because the recorded state may carry a
            // description after "FatalError".
            return !states.empty() && states.back().rfind("FatalError", 0) == 0;
        }));
    }

    TEST_F(MbcClientTranspTest, NothingToChooseOrABadServerValueIsAnErrorThatSaysWhy)
    {
        struct Case
        {
            const char* name;
            ClientMbcTranspArg arg;
            boost::optional<std::string> config;
            const char* expected;
        };
        // Just the start of the message; the comparison below looks at the beginning of the thrown
        // text, so the rest may be left out.
        const char* const missing = "No local link to choose: config.ini has no MbcRemoteServer";
        // The first three cases leave nothing to choose; the others have a configured value that
        // is refused. Those with ShMemArg{"x"} also show that a refused value is not replaced by a
        // usable argument.
        const std::vector<Case> cases = {
            {"no argument", NoneArg(), boost::none, missing},
            {"empty TCP address", TcpClientArg{OxNet::HostAddr()}, boost::none, missing},
            {"empty segment name", ShMemArg{""}, boost::none, missing},
            {"empty host", ShMemArg{"x"}, std::string(":5000"), "MbcRemoteServer ':5000' is refused: the host is empty"},
            {"port 0", NoneArg(), std::string("127.0.0.1:0"),
             "MbcRemoteServer '127.0.0.1:0' is refused: the port is outside 1..65535"},
            {"port 65536", NoneArg(), std::string("127.0.0.1:65536"),
             "MbcRemoteServer '127.0.0.1:65536' is refused: the port is outside 1..65535"},
            {"negative port", NoneArg(), std::string("127.0.0.1:-1"),
             "MbcRemoteServer '127.0.0.1:-1' is refused: the port is outside 1..65535"},
            {"no colon", NoneArg(), std::string("127.0.0.1"), "MbcRemoteServer '127.0.0.1' is refused: no host:port: "},
            {"port not a number", NoneArg(), std::string("localhost:http"),
             "MbcRemoteServer 'localhost:http' is refused: no host:port: Can't cast 'text' -> 'a whole number from "
             "-2147483648 to 2147483647', value 'http'"},
            {"empty value", ShMemArg{"x"}, std::string(""), "MbcRemoteServer '' is refused: no host:port: "},
        };
        for (const Case& c : cases)
        {
            // Adds the case's name to a failure message, since all cases share the same two
            // checks.
            SCOPED_TRACE(c.name);
            const std::string thrown = Choose(c.arg, Config(c.config));
            // Position 0 means that the text starts with the expected part. What follows "no
            // host:port: " comes from the address parser and is left open in some cases.
            EXPECT_EQ(0u, thrown.find(c.expected)) << thrown;
            EXPECT_EQ(std::string::npos, thrown.find("No return!"));
        }
    }

    TEST_F(MbcClientTranspTest, TheProcessConfigurationIsReadWhenMade)
    {
        // Before the process-wide configuration exists, the key counts as absent.
        ASSERT_FALSE(AppUtils::AppConfigInstanceInitialized());
        // nullptr becomes an empty reader, which sends the chooser to the process-wide
        // configuration instead of a test value.
        EXPECT_EQ(0u, Choose(NoneArg(), nullptr).find("No local link to choose"));

        const int port = Listen();
        const TestSupport::ScratchDir dir("chooser-cfg");
        // The stream is a temporary, destroyed at the end of this statement. The file is thus
        // flushed and closed before the next lines load the configuration from it.
        std::ofstream((dir.Path() / "config.ini").string()) << "MbcRemoteServer = 127.0.0.1:" << port << "\n";
        // Declared after dir, so this scope ends before the scratch directory object is destroyed.
        const TestSupport::AppConfigScope config(AppUtils::AppConfigParams(L"", dir.Path().string(), false));
        ASSERT_EQ("", Choose(ShMemArg{"ignored"}, nullptr));
        EXPECT_FALSE(ChoseShMem());
        EXPECT_TRUE(m_serverOwner.WaitStates({"Connected"}));
    }
}  // namespace MbcClientTranspTests
