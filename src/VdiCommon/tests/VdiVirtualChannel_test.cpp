// The server-side virtual-channel transport over a scripted channel handle: the driver's thread
// opens and reads, the user's thread hears everything.

#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OxLogV2/Log.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/ByteArray.h"
#include "VdiCommon/VdiVirtualChannel.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace VdiVirtualChannelTests
{
    using VdiCommon::ChannelRead;
    using VdiCommon::SendDataRes;

    std::string Text(const Utils::ByteArray& a)
    {
        // The empty case is split off so that no string is built from the data pointer of an array
        // without data.
        return a.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(a.GetConstData()), a.Size());
    }

    Utils::ByteArray Bytes(const std::string& s)
    {
        return Utils::ByteArray(reinterpret_cast<const Platform::byte*>(s.data()), s.size());
    }

    // The captured records, read under the log's lock.
    std::vector<std::wstring> Lines(const boost::shared_ptr<OxLogV2Test::TextCollector>& capture)
    {
        // The returned copy is made before the lock is released, so the caller can search it while
        // other threads go on logging.
        const OxLogV2::LogLock lock(OxLogV2::Instance().LogMutex());
        return capture->m_texts;
    }

    // The first captured record that holds part, or an empty text.
    std::wstring LineWith(const std::vector<std::wstring>& lines, const std::wstring& part)
    {
        for (const std::wstring& line : lines)
        {
            if (line.find(part) != std::wstring::npos)
            {
                return line;
            }
        }
        return std::wstring();
    }

    // What one open attempt gives.
    enum class Open
    {
        // The factory returns a null pointer.
        Nothing,
        Throws,
        // A real handle whose buffer length is 0; the transport is expected to treat it as a
        // failed open and to try again.
        ZeroLength,
        Handle,
    };

    // The scripted channel; shared by the factory, the handles and the test, under one mutex.
    class FakeChannel : public std::enable_shared_from_this<FakeChannel>
    {
    public:
        // Opens follow the script; once it is used up, every open gives a handle.
        void ScriptOpens(const std::vector<Open>& opens)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_opens.insert(m_opens.end(), opens.begin(), opens.end());
        }

        // The reads belong to the channel and not to one handle: what a closed handle left in the
        // queue goes to the next one. Each ReadPacket call takes one entry, in the order of
        // scripting.
        void ScriptRead(int status, const std::string& data)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ChannelRead read;
            read.m_status = status;
            read.m_data = data.empty() ? Utils::ByteArray() : Bytes(data);
            m_reads.push_back(read);
        }

        VdiCommon::CreateChannelFn Factory()
        {
            // The callback owns a share of the channel, so the script lives as long as the
            // transport may call it. This needs a channel that is already held by a shared_ptr, as
            // the fixture's make_shared provides.
            std::shared_ptr<FakeChannel> self = shared_from_this();
            return [self](OxLogV2::Log&) { return self->OpenOne(); };
        }

        // Failed and throwing opens count too, since OpenOne counts before it decides the outcome.
        int Attempts() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_attempts;
        }
        std::vector<std::string> Written() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_written;
        }
        bool OpenedOffThread(std::thread::id user) const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A default thread id means that no open has happened yet, which must not pass as
            // "another thread". Only the latest open is remembered.
            return m_openThread != std::thread::id() && m_openThread != user;
        }

    private:
        // Being nested, the handle may reach the channel's private queues, and it does so under
        // the channel's mutex. Its shared_ptr keeps the channel alive for as long as the handle
        // exists.
        class Handle : public VdiCommon::IChannelHandle
        {
        public:
            Handle(std::shared_ptr<FakeChannel> channel, std::size_t len) : m_channel(std::move(channel)), m_len(len) {}

            std::size_t GetBuffLen() override { return m_len; }

            ChannelRead ReadPacket() override
            {
                std::lock_guard<std::mutex> lock(m_channel->m_mutex);
                ChannelRead read;
                read.m_status = 2;  // nothing to report
                // With the script used up the call returns at once with status 2, so later polls
                // neither block nor end the connection.
                if (!m_channel->m_reads.empty())
                {
                    read = m_channel->m_reads.front();
                    m_channel->m_reads.pop_front();
                }
                return read;
            }

            SendDataRes WritePacket(const Utils::ByteArray& packet) override
            {
                std::lock_guard<std::mutex> lock(m_channel->m_mutex);
                m_channel->m_written.push_back(Text(packet));
                // The handle accepts whatever it is given. A Failed result in a test therefore
                // comes from the transport itself.
                return SendDataRes(SendDataRes::Ok);
            }

        private:
            std::shared_ptr<FakeChannel> m_channel;
            std::size_t m_len;
        };

        // Runs wherever the transport calls the factory. The lock covers only the bookkeeping and
        // is released before the outcome is produced, so a scripted exception leaves the counters
        // complete and the mutex free.
        std::unique_ptr<VdiCommon::IChannelHandle> OpenOne()
        {
            // This default is what applies once the script is empty.
            Open open = Open::Handle;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_attempts;
                m_openThread = std::this_thread::get_id();
                if (!m_opens.empty())
                {
                    open = m_opens.front();
                    m_opens.pop_front();
                }
            }
            switch (open)
            {
            case Open::Nothing:
                return nullptr;
            case Open::Throws:
                // The text reappears in the log record that the reconnect test looks for.
                throw std::runtime_error("no channel yet");
            case Open::ZeroLength:
                return std::make_unique<Handle>(shared_from_this(), 0);
            case Open::Handle:
                break;
            }
            // The length 1600 is what the user must later see as "connected 1600".
            return std::make_unique<Handle>(shared_from_this(), 1600);
        }

        // Mutable, so that the const readers used by the tests can lock it too.
        mutable std::mutex m_mutex;
        std::deque<Open> m_opens;
        std::deque<ChannelRead> m_reads;
        std::vector<std::string> m_written;
        int m_attempts = 0;
        std::thread::id m_openThread;
    };

    // The user: records every report as text, and whether each came on its thread.
    class Recorder : public VdiCommon::ILowLevelTransportEvents
    {
    public:
        // Only a reference is kept, so the thread must outlive the recorder; the fixture declares
        // it first for that reason.
        explicit Recorder(iCore::MsgThread& thread) : m_thread(thread) {}

        void OnConnected(bool usable, std::size_t size) override
        {
            // The size is recorded for a disconnect as well, so a size other than 0 there would
            // show up as a mismatch.
            Record(usable ? "connected " + std::to_string(size) : "disconnected " + std::to_string(size));
        }
        void OnDataRecv(const Utils::ByteArray& packet) override { Record("data " + Text(packet)); }

        void Record(const std::string& text)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The flag is sticky: one report on a wrong thread is enough, and later correct ones
            // do not clear it.
            m_offThread = m_offThread || !m_thread.InCurrentThreadContext();
            m_events.push_back(text);
        }

        std::vector<std::string> Events() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_events;
        }
        bool OffThread() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_offThread;
        }
        bool WaitEvents(std::size_t n) const
        {
            // Reaching n is enough, so a test that cares about the exact list compares Events
            // afterwards. The predicate calls Events, which takes the lock for each look and
            // leaves the recorder usable in between.
            return iCoreTest::WaitFor([&]() { return Events().size() >= n; });
        }

    private:
        iCore::MsgThread& m_thread;
        mutable std::mutex m_mutex;
        std::vector<std::string> m_events;
        bool m_offThread = false;
    };

    class VdiVirtualChannelTest : public testing::Test
    {
    public:
        VdiVirtualChannelTest()
            : m_thread("VdiSrvUser", Platform::Thread::NormalPriority, true, true, 0),
              m_log(OxLogV2::RootNode(), "VdiSrvTest", true, OxLogV2::Allow),
              m_channel(std::make_shared<FakeChannel>()),
              m_user(m_thread)
        {
            m_log.SetLevel(0xFFFFFFFFu, true);
            // On returns only after the lambda has run, so the id is set before a test body reads
            // it.
            On([this]() { m_userThreadId = std::this_thread::get_id(); });
        }

        // The transport is destroyed on the user's thread, and before the thread, log and recorder
        // that its environment refers to. After a test that has already reset it, this does
        // nothing.
        ~VdiVirtualChannelTest() override { On([this]() { m_transport.reset(); }); }

        // Runs fn on the user's thread and waits for it, which is why the lambdas passed here may
        // capture locals by reference.
        void On(const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        VdiCommon::VdiServerEnv Env(int pollMs = 2)
        {
            // The session callback gives a default description, so by default the tests count as
            // being inside a remote session.
            VdiCommon::VdiServerEnv env(
                m_thread, m_log, m_user, []() { return boost::optional<VdiCommon::VdiInfo>(VdiCommon::VdiInfo()); },
                m_channel->Factory());
            env.m_pollIntervalMs = pollMs;
            return env;
        }

        void CreateAndStart(int pollMs = 2)
        {
            On([&]() {
                m_transport = VdiCommon::CreateLowLevelTransport(Env(pollMs));
                // A failure here leaves only the lambda: Start is skipped, but the calling test
                // goes on.
                ASSERT_TRUE(m_transport);
                m_transport->Start();
            });
        }

        // Sends on the user's thread; the result as text once it came ("inside" when it came from
        // inside the call).
        std::string SendAndWait(const std::string& data)
        {
            // The result, its mutex and the flag are shared with the callback, because the
            // callback may come after On has returned, and even after a wait that timed out.
            auto result = std::make_shared<std::string>();
            auto mutex = std::make_shared<std::mutex>();
            auto inCall = std::make_shared<bool>(true);
            On([&]() {
                m_transport->SendPacket(data.empty() ? Utils::ByteArray() : Bytes(data),
                                        [this, result, mutex, inCall](const SendDataRes& r) {
                                            // The suffixes make a wrong path visible in the text:
                                            // a result posted back to the user's thread reads
                                            // "Ok", one delivered during SendPacket reads "Ok
                                            // inside", and one on another thread ends in "
                                            // off-thread".
                                            std::lock_guard<std::mutex> lock(*mutex);
                                            *result = r.ToString() + (*inCall ? " inside" : "") +
                                                      (m_thread.InCurrentThreadContext() ? "" : " off-thread");
                                        });
                *inCall = false;
            });
            // Text in the result is the sign that the callback ran. If none comes in time, the
            // test fails here and an empty text is returned.
            EXPECT_TRUE(iCoreTest::WaitFor([&]() {
                std::lock_guard<std::mutex> lock(*mutex);
                return !result->empty();
            }));
            std::lock_guard<std::mutex> lock(*mutex);
            return *result;
        }

        // The order matters: the recorder is built from the thread, and members are destroyed in
        // reverse, so the thread goes after everything that refers to it.
        iCore::MsgThread m_thread;
        OxLogV2::Log m_log;
        std::shared_ptr<FakeChannel> m_channel;
        Recorder m_user;
        std::unique_ptr<VdiCommon::ILowLevelTransport> m_transport;
        std::thread::id m_userThreadId;
    };

    TEST_F(VdiVirtualChannelTest, ConnectsAfterFailedOpensAndReportsAClosedReadAsADisconnectAndARetry)
    {
        const auto capture = OxLogV2Test::CaptureAll();
        // Failed opens of every kind before the first handle, and again after the channel closed.
        m_channel->ScriptOpens({Open::Nothing, Open::Throws, Open::ZeroLength, Open::Nothing, Open::Handle,
                                Open::ZeroLength, Open::Nothing, Open::Handle});
        // The whole script is laid down before Start, so the driver cannot overtake it. Of these
        // five reads only "abc", "def" and the close lead to events; the one without data and the
        // one with status 7 must stay silent.
        m_channel->ScriptRead(ChannelRead::c_data, "abc");
        m_channel->ScriptRead(ChannelRead::c_data, "");  // nothing arrived
        m_channel->ScriptRead(7, "ignored");              // nothing to report
        m_channel->ScriptRead(ChannelRead::c_data, "def");
        m_channel->ScriptRead(ChannelRead::c_closed, "");
        CreateAndStart();

        // Five events: the first connect, two data packets, the disconnect, and the second
        // connect.
        ASSERT_TRUE(m_user.WaitEvents(5));
        EXPECT_EQ((std::vector<std::string>{"connected 1600", "data abc", "data def", "disconnected 0", "connected 1600"}),
                  m_user.Events());
        EXPECT_FALSE(m_user.OffThread());
        EXPECT_TRUE(m_channel->OpenedOffThread(m_userThreadId));
        // Four failed opens and a handle, then two failed opens and a handle again, make 8. The
        // second handle finds no scripted close, so no further open follows.
        EXPECT_EQ(8, m_channel->Attempts());

        On([this]() { m_transport.reset(); });
        EXPECT_EQ(8, m_channel->Attempts());  // the driver has ended with the transport
        // The records are read only now because the statistics are looked for after the transport
        // has ended.
        const std::vector<std::wstring> lines = Lines(capture);
        EXPECT_TRUE(OxLogV2Test::Contains(lines, L"Channel open failed: no channel yet"));
        EXPECT_TRUE(OxLogV2Test::Contains(lines, L"Channel opened with buffer length 0"));
        EXPECT_TRUE(OxLogV2Test::Contains(lines, L"State changed: Connected -> NoHandle"));
        const std::wstring stats = LineWith(lines, L"Try connect stats: ");
        EXPECT_NE(std::wstring::npos, stats.find(L"Try connect stats: Avg ")) << stats;
        // The count equals the number of attempts, so failed opens are part of the statistics.
        EXPECT_NE(std::wstring::npos, stats.find(L", cnt 8")) << stats;
    }

    TEST_F(VdiVirtualChannelTest, SendResultsComeOnTheUsersThread)
    {
        // Before Start there is no driver: Failed at once.
        On([&]() { m_transport = VdiCommon::CreateLowLevelTransport(Env(5)); });
        // "inside" is expected here: with nothing to post the work to, the callback runs before
        // SendPacket returns.
        EXPECT_EQ("Failed inside", SendAndWait("early"));

        m_channel->ScriptOpens({Open::Nothing, Open::Nothing});
        On([&]() { m_transport->Start(); });
        // No handle yet (or just opened): Failed or Ok, but always posted back to the user's thread.
        const std::string beforeOpen = SendAndWait("maybe");
        // Both results are accepted because the send races with the polls, which run every 5 ms
        // after two failed opens. A suffix would still fail the check, so the thread rule is
        // tested either way.
        EXPECT_TRUE(beforeOpen == "Failed" || beforeOpen == "Ok") << beforeOpen;

        // Waiting for the connect report removes that race for the sends below.
        ASSERT_TRUE(m_user.WaitEvents(1));
        EXPECT_EQ("Ok", SendAndWait("packet"));
        EXPECT_EQ("Failed", SendAndWait(""));
        const std::vector<std::string> written = m_channel->Written();
        ASSERT_FALSE(written.empty());
        // Only the last entry is compared, since "maybe" may or may not have been written before
        // it. It also shows that the empty send did not reach the handle.
        EXPECT_EQ("packet", written.back());
    }

    TEST_F(VdiVirtualChannelTest, OutsideARemoteSessionThereIsNoTransport)
    {
        On([&]() {
            VdiCommon::VdiServerEnv env = Env();
            // An empty optional stands for no remote session; the factory must then return null
            // without touching the channel.
            env.m_getVdiInfoCallback = []() { return boost::optional<VdiCommon::VdiInfo>(); };
            EXPECT_FALSE(VdiCommon::CreateLowLevelTransport(env));
        });
        EXPECT_EQ(0, m_channel->Attempts());
    }

    TEST_F(VdiVirtualChannelTest, StatisticsReadNotAvailableWithoutAnyAttempt)
    {
        const auto capture = OxLogV2Test::CaptureAll();
        // A poll interval of 1000000 ms is more than 16 minutes, so the transport is gone before
        // its first attempt is due and both statistics have no samples.
        CreateAndStart(1000000);
        On([this]() { m_transport.reset(); });
        EXPECT_TRUE(OxLogV2Test::Contains(Lines(capture), L"Try connect stats: N/A"));
        EXPECT_TRUE(OxLogV2Test::Contains(Lines(capture), L"Read channel stats: N/A"));
        EXPECT_EQ(0, m_channel->Attempts());
    }

    TEST_F(VdiVirtualChannelTest, MisuseIsAHardAssertion)
    {
        struct Case
        {
            const char* name;
            std::function<void(VdiVirtualChannelTest&)> act;
            const char* message;
        };
        // In the last row CreateAndStart makes the first, valid Start, and only the second one
        // meets the assertion.
        const std::vector<Case> cases = {
            {"no session callback",
             [](VdiVirtualChannelTest& t) {
                 t.On([&]() {
                     VdiCommon::VdiServerEnv env = t.Env();
                     env.m_getVdiInfoCallback = nullptr;
                     VdiCommon::CreateLowLevelTransport(env);
                 });
             },
             "m_getVdiInfoCallback"},
            {"no handle factory",
             [](VdiVirtualChannelTest& t) {
                 t.On([&]() {
                     VdiCommon::VdiServerEnv env = t.Env();
                     env.m_createHandleCallback = nullptr;
                     VdiCommon::CreateLowLevelTransport(env);
                 });
             },
             "m_createHandleCallback"},
            {"second start",
             [](VdiVirtualChannelTest& t) {
                 t.CreateAndStart();
                 t.On([&]() { t.m_transport->Start(); });
             },
             "!m_runner"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Each act runs in a child process that ends with the assertion, so the parent's
            // fixture keeps its null transport and the next row starts from the same state.
            EXPECT_EXIT(c.act(*this), testing::KilledBySignal(SIGTERM),
                        TestSupport::AssertionText(TestSupport::RegexLiteral(c.message)));
        }
    }
}  // namespace VdiVirtualChannelTests
