/*
 * Checks that a dispatcher turns a received packet into a call of the interface method whose
 * parameter type matches the packet's message. A recording implementation of the interface writes
 * each call down as text, so both the choice of method and the order of calls can be compared. The
 * tests cover a dispatcher used directly, with and without a match hook, one that serves as the
 * handler of a protocol context, and the assertion on a null method.
 */
#include "MbProtocol/MbDispatcher.h"

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MbProtocol/tests/MbProtoTestTypes.h"
#include "TestSupport/TestHelpers.h"

namespace MbProtoTest
{
    class IPeerEvents
    {
    public:
        virtual ~IPeerEvents() = default;
        virtual void OnChunk(const Chunk& chunk) = 0;
        virtual void OnStatus(const PeerStatus& status) = 0;
    };

    class PeerEvents : public IPeerEvents
    {
    public:
        void OnChunk(const Chunk& chunk) override { m_calls.push_back("OnChunk " + std::to_string(chunk.m_id)); }
        void OnStatus(const PeerStatus& status) override
        {
            // The flag goes into the text so that a call with the wrong message content fails the
            // comparison, not just a call of the wrong method.
            m_calls.push_back(status.m_connected ? "OnStatus connected" : "OnStatus disconnected");
        }

        std::vector<std::string> m_calls;
    };

    using Dispatcher = MbProtocol::MbDispatcher<IPeerEvents>;

    TEST(MbDispatcher, FirstEntryOfThePacketTypeTakesIt)
    {
        PeerEvents events;
        const MbProtocol::Packet* offered = nullptr;
        // The hook writes into the same list as the methods, so the expected lists also fix that
        // it runs before the method, and not at all when no entry matches.
        Dispatcher dispatcher(events, [&](const MbProtocol::Packet& p, const MbProtocol::MessageBase& message,
                                          const std::string& typeName) {
            // The packet offered and the very message the method then gets.
            EXPECT_EQ(offered, &p);
            EXPECT_EQ(p.CommandType(), typeName);
            EXPECT_NE(std::wstring::npos, message.ToString().find(L"m_"));
            events.m_calls.push_back("hook " + MbProtocol::FormatTypeid(typeName));
        });
        dispatcher.Add(&IPeerEvents::OnChunk);
        dispatcher.Add(&IPeerEvents::OnStatus);
        PeerEvents quietEvents;
        // An empty MatchFn means no hook. This second dispatcher has the same entries and must
        // take the same packets.
        Dispatcher quiet(quietEvents, Dispatcher::MatchFn());
        quiet.Add(&IPeerEvents::OnChunk);
        quiet.Add(&IPeerEvents::OnStatus);

        struct Case
        {
            const char* name;
            boost::shared_ptr<MbProtocol::Packet> packet;
            bool taken;
            std::vector<std::string> calls;
        };
        const ReqList requests;
        // The command in each header has to fit the message type: Chunk is 0, PeerStatus 1 and
        // Extra 2. Extra has no entry in either dispatcher, so Dispatch returns false for it.
        const std::vector<Case> cases = {
            {"second entry", ReceivedPacket(Header(1, 1), PeerStatus(true), requests), true,
             {"hook PeerStatus", "OnStatus connected"}},
            {"first entry", ReceivedPacket(Header(1, 0), Chunk(4, ""), requests), true, {"hook Chunk", "OnChunk 4"}},
            {"no entry", ReceivedPacket(Header(1, 2), Extra(3), requests), false, {}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(c.packet);
            events.m_calls.clear();
            quietEvents.m_calls.clear();
            // Set before Dispatch because the hook compares this address with the packet it is
            // handed; a copy of the packet would fail there.
            offered = c.packet.get();
            EXPECT_EQ(c.taken, dispatcher.Dispatch(*c.packet));
            EXPECT_EQ(c.calls, events.m_calls);
            EXPECT_EQ(c.taken, quiet.Dispatch(*c.packet));
            // Without a hook just the method's own line remains, the last of the expected calls:
            // {"hook Chunk", "OnChunk 4"} becomes {"OnChunk 4"}. The condition also keeps back()
            // away from the empty list of the declined packet.
            EXPECT_EQ(c.taken ? std::vector<std::string>{c.calls.back()} : std::vector<std::string>(),
                      quietEvents.m_calls);
        }
    }

    // As the handler of a context: what the dispatcher declines goes on to the default context.
    TEST(MbDispatcher, DeclinedPacketsOfAContextReachTheDefault)
    {
        // Declared ahead of the responder, whose default handler keeps a reference to it; likewise
        // the dispatcher below comes before the context that calls it.
        std::vector<std::string> defaults;
        Proto responder(true, OxLogV2::RootNode(), [](const Utils::ByteArray&) {},
                        [&defaults](const MbProtocol::Packet& p) {
                            defaults.push_back(Describe(p));
                            return true;
                        });
        PeerEvents events;
        Dispatcher dispatcher(events, Dispatcher::MatchFn());
        dispatcher.Add(&IPeerEvents::OnStatus);
        MbProtocol::Context control(responder, 4, "control",
                                    [&dispatcher](const MbProtocol::Packet& p) { return dispatcher.Dispatch(p); });

        // The first two packets are addressed to context 4, the third to context 0. The dispatcher
        // takes the status and declines Extra, which falls through to the default; the last status
        // never reaches the dispatcher, although it has an entry for that type.
        responder.PutData(ToArray(Cat({PacketBytes(Header(1, 1, 4), PeerStatus(false)),
                                       PacketBytes(Header(1, 2, 4), Extra(8)), PacketBytes(Header(1, 1), PeerStatus(true))})));
        EXPECT_EQ(std::vector<std::string>{"OnStatus disconnected"}, events.m_calls);
        EXPECT_EQ((std::vector<std::string>{"req Extra to 4 reply 0: 8", "req PeerStatus to 0 reply 0: connected"}),
                  defaults);
    }

    TEST(MbDispatcherDeathTest, NullMethodIsAHardAssertion)
    {
        PeerEvents events;
        Dispatcher dispatcher(events, Dispatcher::MatchFn());
        // The pointer is null but typed, so Add still learns the message type from the signature;
        // a bare nullptr carries none.
        void (IPeerEvents::*none)(const Chunk&) = nullptr;
        EXPECT_EXIT(dispatcher.Add(none), testing::KilledBySignal(SIGTERM),
                    TestSupport::AssertionText(TestSupport::RegexLiteral("method != nullptr")));
    }
}  // namespace MbProtoTest
