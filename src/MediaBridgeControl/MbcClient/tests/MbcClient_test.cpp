// The control client over an in-memory link: the test plays both the link (its states and the bytes
// it delivers) and the controlling peer (a requesting protocol endpoint); and once over a real TCP
// link.

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MbProtocol/MbProto.h"
#include "MediaBridgeControl/MbcClient/MbcClient.h"
#include "MediaBridgeControl/MbcCommandLists.h"
#include "MediaBridgeControl/TcpTransp.h"
#include "MediaBridgeControl/tests/ShmTranspTestSupport.h"
#include "OxLogV2/Log.h"
#include "OxLogV2/tests/LogTestCapture.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace MbcClientTests
{
    using namespace MediaBridgeControl;
    using Peer = MbProtocol::MbProto<1, RequestList, RespList>;

    // The link: its state is set by the test, its sends are kept. Used on the client's thread.
    class FakeLink : public IMbcTransp
    {
    public:
        // The reference comes from the client's factory parameters, and the client owns this link,
        // so the link is meant to live no longer than the object behind events.
        explicit FakeLink(IMbcTranspEvents& events) : events(events) {}

        // Accepts the bytes in whatever state the link is. When a test finds nothing in sent, the
        // client itself held the message back; the link did not refuse it.
        bool SendData(const Utils::ByteArray& data) override
        {
            sent.push_back(data);
            return true;
        }
        MbcTranspState GetState() const override { return state; }
        // Changes the state without raising OnStateChanged. The "state Disconnected restarted"
        // line the tests wait for therefore has to be started by the client after it asks for the
        // restart.
        void RestartConnection() override
        {
            ++restarts;
            state.state = TranspState::Disconnected;
            state.description = L"restarted";
        }

        // As a link reports: state in place first, then the event (from a message of the thread).
        void Report(TranspState::Value value)
        {
            state.state = value;
            // Drops the "restarted" text left by RestartConnection. The owner prints the whole
            // state, so a leftover description would turn the expected "state Connected" into a
            // longer line.
            state.description.clear();
            events.OnStateChanged();
        }

        // Deliver also goes through this reference to hand received bytes to the client.
        IMbcTranspEvents& events;
        MbcTranspState state;
        std::vector<Utils::ByteArray> sent;
        int restarts = 0;
    };

    // The owner: every callback as a line of text.
    class Owner : public IMbcClientEvents
    {
    public:
        // Asks the client for the state instead of getting it as an argument, so client must be
        // set before the first state callback arrives.
        void OnStateChanged() override { Add("state " + Utils::WstringToUtf8(client->GetState().ToString())); }
        void OnStreamStartData(const StreamStartData& m) override { Add("StreamStartData " + m.m_name); }
        void OnStreamStopData(const StreamStopData& m) override { Add("StreamStopData " + m.m_name); }
        void OnGlobalState(const GlobalState& m) override
        {
            Add(std::string("GlobalState ") + (m.m_muted ? "muted" : "unmuted"));
            // The line is recorded before the throw, so a test can see that the callback was
            // reached even when it fails.
            if (throwOnGlobalState)
            {
                throw std::runtime_error("owner refuses");
            }
        }
        void OnDtmfData(const DtmfData& m) override { Add("DtmfData " + m.m_digits); }
        void OnDtmfPlayer(const DtmfPlayer& m) override { Add("DtmfPlayer " + m.m_dtmf); }
        void OnDtmfDetector(const DtmfDetector& m) override { Add("DtmfDetector " + m.m_name); }
        void OnSetAudioDeviceRequest(const SetAudioDeviceRequest& m) override
        {
            Add("SetAudioDeviceRequest " + Utils::WstringToUtf8(m.m_speaker.m_uiName));
        }
        void OnSetSpkDigitalLevel(const SetSpkDigitalLevel& m) override
        {
            Add("SetSpkDigitalLevel " + std::to_string(m.m_level));
        }
        void OnSetMicDigitalLevel(const SetMicDigitalLevel& m) override
        {
            Add("SetMicDigitalLevel " + std::to_string(m.m_level));
        }
        void OnDevVolume(const DevVolume& m) override { Add("DevVolume " + Utils::WstringToUtf8(m.m_deviceName)); }

        // Callbacks arrive on the client's thread while the test body reads the lines from its
        // own, hence the lock here and in the two readers.
        void Add(const std::string& line)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        }
        // Returns a copy and leaves the record in place, which suits conditions that are polled
        // until a line shows up.
        std::vector<std::string> Lines() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_lines;
        }
        // Swapping under the lock hands over the lines and empties the record in one step. No line
        // can fall between reading and clearing, and the next check sees just what came after this
        // call.
        std::vector<std::string> Take()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<std::string> lines;
            lines.swap(m_lines);
            return lines;
        }

        // Not owned. It is set in the same blocking call that creates the client, before a queued
        // message of that thread can call back.
        IMbcClient* client = nullptr;
        // Switched from the test's thread around a Deliver call. Deliver blocks until the client
        // has handled the bytes, so the flag does not change in the middle of a delivery.
        bool throwOnGlobalState = false;

    private:
        mutable std::mutex m_mutex;
        std::vector<std::string> m_lines;
    };

    class MbcClientTest : public testing::Test
    {
    protected:
        // The false given to m_peer makes it the side that sends requests and reads responses.
        // What it sends piles up in m_fromPeer; what it reads is kept in m_atPeer as text, for
        // example "1 ClientInfo".
        MbcClientTest()
            : m_thread("MbcClientTest", Platform::Thread::NormalPriority, true, true, 0),
              m_log(OxLogV2::RootNode(), "MbcClientTest", true, OxLogV2::Allow),
              m_peer(false, m_log, [this](const Utils::ByteArray& b) { m_fromPeer.push_back(b); },
                     [this](const MbProtocol::Packet& p) {
                         m_atPeer.push_back(std::to_string(p.Header().cmd.Value()) + " " +
                                            MbProtocol::FormatTypeid(p.CommandType()));
                         return true;
                     })
        {
            // Tests look for certain texts in the captured log, so all the level bits are switched
            // on here.
            m_log.SetLevel(0xFFFFFFFFu, true);
        }

        ~MbcClientTest() override
        {
            // The client is destroyed on the thread it works on, while the thread, the log and the
            // owner still exist. For a test that has already reset it, or never created one, the
            // reset does nothing.
            On([this]() { m_client.reset(); });
        }

        // Runs fn on the client's thread and returns when it is done. That is why the lambdas may
        // capture locals by reference and their results can be read straight afterwards. Create is
        // also called from inside On, so a nested call made on that thread has to run at once
        // instead of waiting for itself.
        void On(const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        // With withLink false the factory returns a null link, which is how a client without a
        // transport is made.
        void Create(bool withLink = true)
        {
            On([&]() {
                m_client = CreateClient(m_log, m_owner, nullptr, [this, withLink](const MbcTranspCtorParams& p) {
                    std::unique_ptr<FakeLink> link;
                    if (withLink)
                    {
                        link = std::make_unique<FakeLink>(p.m_events);
                        // The client takes ownership of the link; this raw pointer is for the
                        // test's use and is valid only while the client exists.
                        m_link = link.get();
                    }
                    return link;
                });
                // Set within the same blocking call as the creation, so a notification the client
                // has queued for later finds the pointer in place.
                m_owner.client = m_client.get();
            });
        }

        // The client handles the event inside this call, so the owner's lines can be taken right
        // after it, with no waiting.
        void Report(TranspState::Value value)
        {
            On([&]() { m_link->Report(value); });
        }

        // Hands bytes to the client as the link would; true when an exception left OnRecvData.
        bool Deliver(const Utils::ByteArray& bytes)
        {
            // The exception is caught on the client's thread and carried back as a flag, so a
            // failing delivery ends as a failed check in the test.
            bool escaped = false;
            On([&]() {
                try
                {
                    static_cast<IMbcTranspEvents&>(m_link->events).OnRecvData(bytes);
                }
                catch (...)
                {
                    escaped = true;
                }
            });
            return escaped;
        }

        // The bytes of one request from the peer.
        template <class T>
        Utils::ByteArray Request(const T& message)
        {
            // Empties what earlier messages left, so that element 0 is the packet of this message.
            // If Send produced nothing, at(0) throws instead of returning stale bytes.
            m_fromPeer.clear();
            m_peer.Send(0, 0, message);
            return m_fromPeer.at(0);
        }

        // What the link carried to the peer, each as "<id> <type>".
        std::vector<std::string> AtPeer()
        {
            std::vector<Utils::ByteArray> sent;
            // The link has no lock of its own, so its list is copied and emptied on the client's
            // thread. Emptying it means a second call reports only what was sent since the first.
            On([&]() {
                sent = m_link->sent;
                m_link->sent.clear();
            });
            m_atPeer.clear();
            for (const Utils::ByteArray& b : sent)
            {
                // Decoding happens on the calling thread, where m_peer is also used for building
                // requests. Each decoded packet adds one line to m_atPeer through the callback
                // given in the constructor.
                m_peer.PutData(b);
            }
            return m_atPeer;
        }

        // Counts without emptying the list, unlike AtPeer.
        std::size_t SentCount()
        {
            std::size_t n = 0;
            On([&]() { n = m_link->sent.size(); });
            return n;
        }

        // Members are destroyed in reverse order, so declaring the thread first keeps it running
        // until the others are gone.
        iCore::MsgThread m_thread;
        OxLogV2::Log m_log;
        std::vector<Utils::ByteArray> m_fromPeer;
        std::vector<std::string> m_atPeer;
        // Declared after m_log, because its constructor is given the log.
        Peer m_peer;
        // Declared before m_client so that it outlives the client that calls it.
        Owner m_owner;
        std::unique_ptr<IMbcClient> m_client;
        // Stays null until Create makes a link. Report, Deliver, AtPeer and SentCount use it
        // without a check, so they need Create() to have run first.
        FakeLink* m_link = nullptr;
    };

    TEST_F(MbcClientTest, RequestsReachTheirCallbacksOnceConnected)
    {
        // Capture starts before the client exists, so the texts logged while it is not connected
        // are included.
        const auto capture = OxLogV2Test::CaptureAll();
        Create();
        GlobalState muted;
        muted.m_muted = true;

        // Before Connected: sends put nothing on the link and bytes are ignored.
        On([&]() { m_client->SendError(Error()); });
        EXPECT_EQ(0u, SentCount());
        // False means that the early bytes were dropped quietly, not answered with an exception.
        // The request itself is well formed; only the link state keeps it from the owner.
        EXPECT_FALSE(Deliver(Request(muted)));
        EXPECT_TRUE(m_owner.Lines().empty());
        EXPECT_TRUE(OxLogV2Test::Contains(capture->m_texts, L"'SendError' is ignored due to empty protocol"));
        EXPECT_TRUE(OxLogV2Test::Contains(capture->m_texts, L"ignore data with empty protocol!"));

        Report(TranspState::Connected);
        EXPECT_EQ(std::vector<std::string>{"state Connected"}, m_owner.Take());

        StreamStartData start;
        start.m_name = "call";
        StreamStopData stop;
        stop.m_name = "call";
        DtmfData dtmf;
        dtmf.m_digits = "42";
        DtmfPlayer player;
        player.m_dtmf = "7";
        DtmfDetector detector;
        detector.m_name = "det";
        SetAudioDeviceRequest devices;
        devices.m_speaker.m_uiName = L"Speakers";
        SetSpkDigitalLevel spk;
        spk.m_level = 3;
        SetMicDigitalLevel mic;
        // A negative level shows that the sign survives the trip.
        mic.m_level = -4;
        DevVolume volume;
        volume.m_deviceName = L"Headset";
        // All ten in one delivery, then one more split at every byte.
        Utils::ByteArray all;
        // A braced list is evaluated from left to right, so the packets are joined in the order
        // the owner's lines are expected below.
        for (const Utils::ByteArray& b : {Request(start), Request(stop), Request(muted), Request(dtmf), Request(player),
                                          Request(detector), Request(devices), Request(spk), Request(mic), Request(volume)})
        {
            all.Append(b, true);
        }
        // One call carries ten packets, so the client has to go on reading until the block is used
        // up, not stop after the first packet.
        EXPECT_FALSE(Deliver(all));
        const Utils::ByteArray last = Request(volume);
        // One byte at a time puts a break at each position of header and body. The callback may
        // come only with the last byte, and the part read so far must survive between calls.
        for (std::size_t i = 0; i < last.Size(); ++i)
        {
            EXPECT_FALSE(Deliver(Utils::ByteArray(last.GetConstData() + i, 1)));
        }
        // Eleven lines: ten from the joined block and a second "DevVolume Headset" from the packet
        // sent byte by byte.
        EXPECT_EQ((std::vector<std::string>{"StreamStartData call", "StreamStopData call", "GlobalState muted",
                                            "DtmfData 42", "DtmfPlayer 7", "DtmfDetector det",
                                            "SetAudioDeviceRequest Speakers", "SetSpkDigitalLevel 3",
                                            "SetMicDigitalLevel -4", "DevVolume Headset", "DevVolume Headset"}),
                  m_owner.Take());
        EXPECT_TRUE(OxLogV2Test::Contains(capture->m_texts, L"got cmd "));

        // Responses leave with the response list's ids.
        On([&]() {
            // Default messages are enough here, since only the id and type name are compared at
            // the peer.
            m_client->SendError(Error());
            m_client->SendClientInfo(ClientInfo());
            m_client->SendEvent(ClientEvent());
            m_client->SendAudioDeviceListUpdate(AudioDeviceListUpdate());
            // The same object came in as a request; going out it gets id 4, its place in the
            // response list.
            m_client->SendPlatformDevLevelChaned(volume);
        });
        EXPECT_EQ((std::vector<std::string>{"0 Error", "1 ClientInfo", "2 ClientEvent", "3 AudioDeviceListUpdate",
                                            "4 DevVolume"}),
                  AtPeer());
        EXPECT_TRUE(OxLogV2Test::Contains(capture->m_texts, L"DoSend SendPlatformDevLevelChaned Body: "));
    }

    TEST_F(MbcClientTest, BadBytesNeverLeaveTheClientAndTheLinkComesBack)
    {
        GlobalState muted;
        muted.m_muted = true;
        // Building a packet needs only m_peer, so this works before the client is created.
        const Utils::ByteArray good = Request(muted);

        // A packet whose header CRC is wrong.
        std::string badCrc(reinterpret_cast<const char*>(good.GetConstData()), good.Size());
        // XOR with a non-zero value always changes the byte, so the stored CRC cannot match by
        // luck. The length stays the same.
        badCrc[22] = static_cast<char>(badCrc[22] ^ 0x55);
        // A good header whose body is not a GlobalState (the bool item turned into an integer).
        std::string badBody(reinterpret_cast<const char*>(good.GetConstData()), good.Size());
        // The body starts at offset 25, so this overwrites its first byte and leaves the header
        // untouched. The packet passes the header check and fails only when the body is read.
        badBody[25] = 3;
        // A response where requests are expected.
        Peer responder(true, m_log, [this](const Utils::ByteArray& b) { m_fromPeer.push_back(b); },
                       [](const MbProtocol::Packet&) { return true; });
        // Both endpoints write to m_fromPeer, and the request built above is still in it. Without
        // the clear, at(0) would return that request instead of the response.
        m_fromPeer.clear();
        responder.Send(0, 0, Error());
        const Utils::ByteArray response = m_fromPeer.at(0);

        struct Case
        {
            const char* name;
            Utils::ByteArray bytes;
            // Makes the owner's callback throw for this case. The bytes are then good, which shows
            // that an exception from the owner is treated like bad data.
            bool throwingOwner;
        };
        const std::vector<Case> cases = {
            {"junk", Utils::ByteArray(std::string(40, '\xa5')), false},
            {"bad crc", Utils::ByteArray(badCrc), false},
            {"bad body", Utils::ByteArray(badBody), false},
            {"response", response, false},
            {"owner throws", good, true},
        };
        // One client serves all the cases, so each later case also depends on the recovery from
        // the one before, and the restarts add up for the final check.
        Create();
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            const auto capture = OxLogV2Test::CaptureAll(false);
            Report(TranspState::Connected);
            EXPECT_EQ(std::vector<std::string>{"state Connected"}, m_owner.Take());

            m_owner.throwOnGlobalState = c.throwingOwner;
            // The error must stay inside the client even when the owner itself throws.
            EXPECT_FALSE(Deliver(c.bytes));
            // The same good packet is delivered again further down in this case and must then go
            // through, so the flag is cleared as soon as the first delivery has returned.
            m_owner.throwOnGlobalState = false;
            // The restart runs from a message of the client's own, then the owner hears the state.
            ASSERT_TRUE(iCoreTest::WaitFor([&]() { return !m_owner.Lines().empty() && m_owner.Lines().back() != "GlobalState muted"; }));
            // The wait above passes over a last line of "GlobalState muted", because the owner
            // records that line before throwing and the state line follows later.
            std::vector<std::string> lines = m_owner.Take();
            if (c.throwingOwner)
            {
                ASSERT_EQ("GlobalState muted", lines.at(0));
                // Removes the extra line, so that all the cases share the check below.
                lines.erase(lines.begin());
            }
            // "restarted" is the description set by FakeLink::RestartConnection, so this line
            // shows that the owner was told after the restart and not before it.
            EXPECT_EQ(std::vector<std::string>{"state Disconnected restarted"}, lines);
            {
                // The client's thread may still be logging, so the captured texts are read under
                // the log's own mutex.
                const OxLogV2::LogLock lock(OxLogV2::Instance().LogMutex());
                EXPECT_TRUE(OxLogV2Test::Contains(capture->m_texts, L"Bad data from the peer, restarting the link: "));
            }
            // Bytes after the drop are ignored, not read as the rest of the bad stream.
            EXPECT_FALSE(Deliver(good));
            // Deliver has finished by now, so an empty record means that the packet was ignored,
            // not that it is still on its way.
            EXPECT_TRUE(m_owner.Lines().empty());

            // The link comes back: a fresh endpoint reads the next request.
            Report(TranspState::Connected);
            EXPECT_EQ(std::vector<std::string>{"state Connected"}, m_owner.Take());
            EXPECT_FALSE(Deliver(good));
            EXPECT_EQ(std::vector<std::string>{"GlobalState muted"}, m_owner.Take());
            // Leaves the link disconnected and the record empty, so the next case again starts
            // with a single "state Connected".
            Report(TranspState::Disconnected);
            m_owner.Take();
        }
        int restarts = 0;
        On([&]() { restarts = m_link->restarts; });
        // Exactly one restart per case, five in all. The good packet delivered after each drop
        // must not have caused another.
        EXPECT_EQ(static_cast<int>(cases.size()), restarts);
    }

    TEST_F(MbcClientTest, OverTcpBadBytesRestartTheConnectionAndTheNextRequestIsRead)
    {
        // The server side gets a thread of its own, as the client has, and its transport is
        // created, used and destroyed there.
        iCore::MsgThread serverThread("MbcTcpServer", Platform::Thread::NormalPriority, true, true, 0);
        ShmTest::RecordingOwner serverOwner;
        std::unique_ptr<IMbcTransp> server;
        OxNet::HostAddr bound;
        const auto onServer = [&](const std::function<void()>& fn) { iCore::MsgThreadFnBlocked(serverThread, fn); };
        onServer([&]() {
            // Port 0 lets the system choose a free port; the real one comes back in bound and is
            // what the client connects to. The server therefore has to exist before the client is
            // created.
            server = CreateTcpServerTransp(m_log, 0, serverOwner, &bound, nullptr);
            serverOwner.transp = server.get();
        });
        On([&]() {
            m_client = CreateClient(m_log, m_owner, nullptr, [&](const MbcTranspCtorParams& p) {
                return CreateTcpClientTransp(p.m_log, OxNet::HostAddr("127.0.0.1", bound.Port()), p.m_events);
            });
            m_owner.client = m_client.get();
        });
        ASSERT_TRUE(serverOwner.WaitStates({"Connected"}));
        // Unlike with FakeLink, the connection is made in the background, so states are waited for
        // and not checked at once.
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return m_owner.Lines() == std::vector<std::string>{"state Connected"}; }));
        m_owner.Take();

        GlobalState muted;
        muted.m_muted = true;
        const Utils::ByteArray good = Request(muted);
        onServer([&]() { server->SendData(Utils::ByteArray(std::string(40, '\xa5'))); });
        // The client drops the connection and makes a new one, which the server serves.
        ASSERT_TRUE(serverOwner.WaitStates({"Connected", "Disconnected", "Connected"}));
        // The record was emptied after the first connection, so a last line of "state Connected"
        // can only belong to the new one.
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return !m_owner.Lines().empty() && m_owner.Lines().back() == "state Connected"; }));
        // The text after the state is the TCP link's own description. Only the first and last
        // lines are checked, so states reported in between do not matter.
        EXPECT_EQ("state Disconnected Disconnected by user", m_owner.Lines().front());
        m_owner.Take();
        onServer([&]() { server->SendData(good); });
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return !m_owner.Lines().empty(); }));
        EXPECT_EQ(std::vector<std::string>{"GlobalState muted"}, m_owner.Take());

        // The client goes first, on its own thread, and then the server on its thread, while the
        // server's thread and owner still exist.
        On([this]() { m_client.reset(); });
        onServer([&]() { server.reset(); });
    }

    TEST_F(MbcClientTest, EndpointLivesExactlyWhileTheLinkIsConnected)
    {
        StreamStopData stop;
        stop.m_name = "one";
        const Utils::ByteArray first = Request(stop);
        stop.m_name = "two";
        const Utils::ByteArray second = Request(stop);
        // Neither half is a whole packet, so a callback can come only if the endpoint kept the
        // first half until the second arrived.
        const std::size_t half = first.Size() / 2;
        Create();
        Report(TranspState::Connected);

        // A second Connected keeps the endpoint and the part of a packet it holds.
        EXPECT_FALSE(Deliver(Utils::ByteArray(first.GetConstData(), half)));
        Report(TranspState::Connected);
        // Had the repeated Connected made a new endpoint, this second half would be read as the
        // start of a packet and "StreamStopData one" would not appear.
        EXPECT_FALSE(Deliver(Utils::ByteArray(first.GetConstData() + half, first.Size() - half)));
        // The owner hears both reports, although the second one changes nothing.
        EXPECT_EQ((std::vector<std::string>{"state Connected", "state Connected", "StreamStopData one"}), m_owner.Take());

        // Disconnected in the middle of a packet drops its first part with the endpoint.
        EXPECT_FALSE(Deliver(Utils::ByteArray(first.GetConstData(), half)));
        Report(TranspState::Disconnected);
        Report(TranspState::Connected);
        EXPECT_FALSE(Deliver(second));
        // "one" must not appear, and "two" must be read from its first byte. A leftover half of
        // "one" would have put the stream out of step.
        EXPECT_EQ((std::vector<std::string>{"state Disconnected", "state Connected", "StreamStopData two"}),
                  m_owner.Take());

        // FatalError drops it as well: sends go nowhere.
        Report(TranspState::FatalError);
        const std::size_t before = SentCount();
        On([&]() { m_client->SendEvent(ClientEvent()); });
        EXPECT_EQ(before, SentCount());
    }

    TEST_F(MbcClientTest, WithoutALinkTheOwnerHearsOnceAfterCreation)
    {
        bool heardInside = false;
        On([&]() {
            // Creating the client inside On keeps its thread busy until this block ends, so a
            // queued notification cannot run yet. A line seen here would mean that CreateClient
            // called the owner directly, before m_owner.client was set.
            Create(false);
            heardInside = !m_owner.Lines().empty();
        });
        EXPECT_FALSE(heardInside);
        ASSERT_TRUE(iCoreTest::WaitFor([&]() { return !m_owner.Lines().empty(); }));
        EXPECT_EQ(std::vector<std::string>{"state FatalError Transport is null"}, m_owner.Take());
        // With no transport both calls must do nothing: no crash and no further callback to the
        // owner.
        On([&]() {
            m_client->RestartTransport();
            m_client->SendClientInfo(ClientInfo());
        });
        // An empty trip through the thread gives messages posted by the calls above their turn, so
        // the check that follows is not simply too early.
        On([]() {});
        EXPECT_TRUE(m_owner.Lines().empty());
    }

    TEST_F(MbcClientTest, AFailingLinkFactoryLeavesNoClient)
    {
        On([&]() {
            // The factory's exception has to come out of CreateClient with its own type. The check
            // sits inside the lambda, so nothing is thrown across the two threads.
            EXPECT_THROW(CreateClient(m_log, m_owner, nullptr,
                                      [](const MbcTranspCtorParams&) -> std::unique_ptr<IMbcTransp> {
                                          throw std::runtime_error("no link");
                                      }),
                         std::runtime_error);
        });
        // The plain factory with no argument and no configuration: the chooser's own error.
        On([&]() {
            // Caught by hand, not with EXPECT_THROW, because the message text is checked as well.
            try
            {
                CreateClient(m_log, m_owner, nullptr);
                ADD_FAILURE() << "a client without a link";
            }
            catch (const RUV::Exception& e)
            {
                EXPECT_NE(std::wstring::npos, e.Message().find(L"No local link to choose")) << e.Message();
            }
        });
    }
}  // namespace MbcClientTests
