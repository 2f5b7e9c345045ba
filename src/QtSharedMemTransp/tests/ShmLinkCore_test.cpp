// The link's logic over a plain memory block with scripted clocks: both sides in one process, each
// with its own core, as the two processes would run them.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "QtSharedMemTransp/ShmLinkCore.h"
#include "Utils/StringUtils.h"

namespace
{
    using QtSharedMemTransp::Event;
    using QtSharedMemTransp::LinkCore;
    using QtSharedMemTransp::Status;
    namespace Segment = QtSharedMemTransp::Segment;

    // Time moves for a core only when a test changes these fields, so each time-out can be placed
    // to the millisecond and no test sleeps. The two values are independent: a test can push the
    // tick alone, as the silent-peer test does, without moving the time that time-outs are
    // measured against.
    class ScriptedClock : public QtSharedMemTransp::IClock
    {
    public:
        std::int64_t NowMs() const override { return now; }
        std::uint32_t TickCount() const override { return tick; }

        std::int64_t now = 1000000;
        std::uint32_t tick = 1;
    };

    // One side: its clock, its core and what it raised, in order.
    struct CoreSide
    {
        // The core keeps a reference to this object's clock and a callback that captures this, so
        // a CoreSide has to stay where it was built. That is why the tests hold it as a local or a
        // member and never return or copy one.
        explicit CoreSide(const LinkCore::Settings& settings)
            : core(settings, clock, [this](const Event& e) { Record(e); })
        {
        }

        // Turns each event into a line of text so that a test can compare whole sequences, order
        // included. An event of a kind not listed here would leave no trace.
        void Record(const Event& e)
        {
            if (std::holds_alternative<Event::StateChanged>(e.AsVariant()))
            {
                // The text comes from the core's status rather than from the event, so an expected
                // line such as "state 'Connected'" also proves that the status had already changed
                // when the callback ran.
                events.push_back(Utils::WstringToUtf8(core.GetStatus().ToString()));
            }
            else if (std::holds_alternative<Event::SendBuffEmpty>(e.AsVariant()))
            {
                events.push_back("SendBuffEmpty");
            }
            else if (std::holds_alternative<Event::SendRoom>(e.AsVariant()))
            {
                events.push_back("SendRoom");
            }
            else if (const auto* d = std::get_if<Event::Data>(&e.AsVariant()))
            {
                events.push_back("Data " + std::to_string(d->data.Size()));
                // Data events may split or join sends, so the payload is also gathered in one
                // string. Tests compare that string with what was sent and do not depend on where
                // the pieces were cut.
                received.append(reinterpret_cast<const char*>(d->data.GetConstData()), d->data.Size());
            }
        }

        // Advances the clock by ms (the tick follows) and polls.
        void Poll(int ms = 50)
        {
            // Both clocks move before the core polls, so the poll already sees the new time: after
            // a poll at t, Poll(1001) makes the core judge its peer at t + 1001. Poll(0) polls
            // again without any time passing.
            clock.now += ms;
            clock.tick += static_cast<std::uint32_t>(ms);
            core.Poll();
        }

        std::vector<std::string> TakeEvents()
        {
            // The swap leaves the list empty, so every expectation covers just what happened since
            // the previous call. A test that skips a call finds the older events in front of the
            // ones it expects.
            std::vector<std::string> out;
            out.swap(events);
            return out;
        }

        // Declaration order matters here: the core comes last, so the clock, the event list and
        // the received text exist before it is built and outlive it when the side is destroyed.
        ScriptedClock clock;
        std::vector<std::string> events;
        std::string received;
        LinkCore core;
    };

    // Everything but the role keeps its default, and the tests below count on those defaults: a
    // peer time-out of 1000 ms, no attach time-out, and a send queue bound of eight times the ring
    // (16384 * 8 = 131072).
    LinkCore::Settings Settings(bool server)
    {
        LinkCore::Settings settings;
        settings.server = server;
        return settings;
    }

    // A server and a client over a block of their own, connected (the server has seen the attach):
    // one per case of a table.
    struct ConnectedPair
    {
        // The order is fixed: the server has to lay out the header before the client can accept
        // it, and the server learns of the attach at its next poll. The 'Connected' event of each
        // side is left in its list, so a caller that checks events takes them first.
        ConnectedPair(std::size_t size, std::uint32_t s, std::uint32_t c)
            : block(new std::uint8_t[size]), server(Settings(true)), client(Settings(false))
        {
            server.core.StartServer(block.get(), size, s, c);
            client.core.StartClient(block.get(), size);
            server.Poll();
        }

        // Declared before the two sides so that it is freed after them: both cores point into this
        // memory for as long as they live.
        std::unique_ptr<std::uint8_t[]> block;
        CoreSide server;
        CoreSide client;
    };

    // Makes a pattern that repeats after 23 bytes. As 23 divides neither 16384 nor the 16383 bytes
    // a ring can hold, data that is shifted or repeated by a ring's length does not match the
    // expected text. A different first letter tells one send from another.
    Utils::ByteArray Bytes(std::size_t count, char first = 'a')
    {
        Utils::ByteArray out(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            out.GetData()[i] = static_cast<std::uint8_t>(first + i % 23);
        }
        out.Resize(count);
        return out;
    }

    std::string Text(const Utils::ByteArray& bytes)
    {
        return std::string(reinterpret_cast<const char*>(bytes.GetConstData()), bytes.Size());
    }

    // A server and a client over one exact-size block with the default rings.
    class ShmCorePair : public testing::Test
    {
    protected:
        // The members are initialised in the order of their declaration: the size first, as the
        // block is allocated from it, then the block, then the sides that will point into it.
        // Nothing is started here, so a test can look at the states before the attach.
        ShmCorePair(LinkCore::Settings server = Settings(true), LinkCore::Settings client = Settings(false))
            : m_size(Segment::TotalSize(c_s, c_c)),
              m_block(new std::uint8_t[m_size]),
              m_server(server),
              m_client(client)
        {
            std::memset(m_block.get(), 0xEE, m_size);  // the server must clear it
        }

        // Brings both sides to Connected and drops the events of doing so, so that a test's first
        // TakeEvents shows its own actions alone. The server needs the poll, while the client is
        // connected as soon as StartClient returns.
        void Start()
        {
            m_server.core.StartServer(m_block.get(), m_size, c_s, c_c);
            m_client.core.StartClient(m_block.get(), m_size);
            m_server.Poll();
            ASSERT_EQ(Status::Connected, m_server.core.GetStatus().state);
            ASSERT_EQ(Status::Connected, m_client.core.GetStatus().state);
            m_server.TakeEvents();
            m_client.TakeEvents();
        }

        // Reads a raw word of the segment by its byte offset, past the cores, so a test can check
        // what the other process would see. The copy through memcpy avoids reading a byte buffer
        // through a pointer of another type.
        std::uint32_t Word(std::size_t at) const
        {
            std::uint32_t value;
            std::memcpy(&value, m_block.get() + at, 4);
            return value;
        }
        // Plays the part of a peer that writes something unexpected: the word changes without
        // either core knowing, and a side notices it at its next poll or through its watch.
        void SetWord(std::size_t at, std::uint32_t value) { std::memcpy(m_block.get() + at, &value, 4); }

        // A ring of 16384 bytes holds at most 16383, because a full ring must not have equal read
        // and write indexes, which mean empty. The figures 16383 and 3617 (20000 - 16383) in the
        // tests come from this.
        static constexpr std::uint32_t c_s = 16384;
        static constexpr std::uint32_t c_c = 16384;
        const std::size_t m_size;
        std::unique_ptr<std::uint8_t[]> m_block;
        CoreSide m_server;
        CoreSide m_client;
    };

    TEST_F(ShmCorePair, ClientIsConnectedAtOnceAndTheServerAtItsNextPoll)
    {
        m_server.core.StartServer(m_block.get(), m_size, c_s, c_c);
        EXPECT_EQ(Segment::c_magic, Word(0));
        EXPECT_EQ(c_s, Word(4));
        EXPECT_EQ(c_c, Word(8));
        // The fixture filled the block with 0xEE, so a zero found here was written by StartServer.
        // The loop begins at 12, right after the three words checked above, and runs to the last
        // byte of the second ring.
        for (std::size_t at = 12; at < m_size; ++at)
        {
            ASSERT_EQ(0, m_block[at]) << at;
        }
        m_server.Poll();
        EXPECT_EQ(Status::Initial, m_server.core.GetStatus().state) << "no client yet";
        EXPECT_TRUE(m_server.TakeEvents().empty());

        m_client.core.StartClient(m_block.get(), m_size);
        EXPECT_EQ(Segment::c_clientAttached, Word(Segment::c_linkStateAt));
        EXPECT_EQ(std::vector<std::string>{"state 'Connected'"}, m_client.TakeEvents());
        m_server.Poll();
        EXPECT_EQ(std::vector<std::string>{"state 'Connected'"}, m_server.TakeEvents());
    }

    // Each send that fits raises SendBuffEmpty within the call, hence two for the server before
    // anyone polls. The reader takes all that is waiting in one piece: the sends of 100 and 50
    // bytes arrive as a single "Data 150".
    TEST_F(ShmCorePair, BytesCrossBothWaysInOrderAtTheReceiversPoll)
    {
        Start();
        m_server.core.Send(Bytes(100, 'a'));
        m_client.core.Send(Bytes(200, 'b'));
        m_server.core.Send(Bytes(50, 'c'));
        EXPECT_EQ((std::vector<std::string>{"SendBuffEmpty", "SendBuffEmpty"}), m_server.TakeEvents());
        EXPECT_TRUE(m_client.received.empty()) << "the reader sees bytes at its poll";
        m_client.Poll();
        m_server.Poll();
        EXPECT_EQ(Text(Bytes(100, 'a')) + Text(Bytes(50, 'c')), m_client.received);
        EXPECT_EQ(Text(Bytes(200, 'b')), m_server.received);
        EXPECT_EQ((std::vector<std::string>{"SendBuffEmpty", "Data 150"}), m_client.TakeEvents());
    }

    // Of the 20000 bytes, 16383 go into the ring and 3617 wait in the sender's queue. It takes a
    // read by the client and then a poll of the server to move the rest, and SendBuffEmpty comes
    // when the queue runs empty, not when the first piece is written.
    TEST_F(ShmCorePair, ASendLargerThanTheRingGoesInPiecesAndReportsTheLastOne)
    {
        Start();
        const Utils::ByteArray big = Bytes(20000);
        m_server.core.Send(big);
        EXPECT_EQ(16383u, Word(24)) << "what fits goes in at once";
        EXPECT_EQ(20000u - 16383u, m_server.core.QueuedBytes());
        EXPECT_TRUE(m_server.TakeEvents().empty());
        m_server.Poll();
        EXPECT_TRUE(m_server.TakeEvents().empty()) << "the ring is still full";
        m_client.Poll();
        m_server.Poll();
        EXPECT_EQ(0u, m_server.core.QueuedBytes());
        EXPECT_EQ(std::vector<std::string>{"SendBuffEmpty"}, m_server.TakeEvents());
        m_client.Poll();
        EXPECT_EQ(Text(big), m_client.received);
        m_server.Poll();
        EXPECT_TRUE(m_server.TakeEvents().empty()) << "raised once";
    }

    TEST_F(ShmCorePair, TheQueueBoundIsTheRingTimesTheFactorUnlessRaised)
    {
        struct Case
        {
            std::uint64_t minBytes;
            // With no minimum the bound is 16384 * 8 = 131072. A minimum of 200000 is larger and
            // takes its place.
            std::size_t accepted;  // the largest send on a full ring that is accepted
        };
        for (const Case& c : {Case{0, 131072}, Case{200000, 200000}})
        {
            SCOPED_TRACE(c.minBytes);
            for (const std::size_t extra : {std::size_t(0), std::size_t(1)})
            {
                LinkCore::Settings settings = Settings(true);
                settings.minSendQueueBytes = c.minBytes;
                std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[m_size]);
                CoreSide server(settings);
                CoreSide client(Settings(false));
                server.core.StartServer(block.get(), m_size, c_s, c_c);
                client.core.StartClient(block.get(), m_size);
                server.Poll();
                EXPECT_EQ(c.accepted, server.core.SendQueueBound());
                // The ring has to be full first, as bytes that fit into it do not count towards
                // the bound. From here on each byte sent is a queued byte.
                EXPECT_TRUE(server.core.Send(Bytes(16383)));  // fills the ring; nothing is queued
                server.TakeEvents();
                EXPECT_TRUE(server.core.Send(Bytes(c.accepted - 1000)));
                const std::uint64_t unsentBefore = server.core.UnsentBytes();
                // Tries the edge from both sides: with the default bound, 130072 bytes are queued,
                // so 1000 more make exactly 131072 and are accepted, while 1001 would make 131073
                // and are refused.
                EXPECT_EQ(extra == 0, server.core.Send(Bytes(1000 + extra)));
                if (extra == 0)
                {
                    EXPECT_EQ(Status::Connected, server.core.GetStatus().state);
                    EXPECT_EQ(c.accepted, server.core.QueuedBytes());
                }
                else
                {
                    EXPECT_EQ(unsentBefore, server.core.UnsentBytes()) << "refused bytes are not counted";
                    EXPECT_EQ(std::vector<std::string>{"state 'Error': send queue limit"}, server.TakeEvents());
                    // Going over the bound does more than refuse one send: it ends the link, and
                    // the end is stored in the segment so that the peer finds out at its next
                    // poll.
                    EXPECT_EQ(Segment::c_disconnected, Segment::Load(block.get() + Segment::c_linkStateAt));
                }
            }
        }
    }

    // Counted from t0, the server polls at 990, 1000 and 1001 ms. The limit is exceeded only by
    // the last, so a peer that is exactly 1000 ms late is still connected. Moving the client's
    // clock without polling shows that the server watches the tick stored in the segment, which
    // changes when the client polls.
    TEST_F(ShmCorePair, APeerWhoseTickStopsIsGoneAtTheFirstPollAfterTheTimeOut)
    {
        Start();
        // The client's tick changes at its polls; the measure runs from the server's last sight of
        // a change, not from the client's last poll.
        m_client.Poll();
        m_server.Poll(10);  // sees the change at t0
        m_client.clock.tick += 1000;  // the client's clock runs on but it never polls again
        m_server.Poll(990);
        m_server.Poll(10);  // t0 + 1000: not more than the time-out
        EXPECT_EQ(Status::Connected, m_server.core.GetStatus().state);
        EXPECT_TRUE(m_server.TakeEvents().empty());
        m_server.Poll(1);
        EXPECT_EQ(std::vector<std::string>{"state 'Disconnected': Disc timeout"}, m_server.TakeEvents());
        EXPECT_EQ(Segment::c_disconnected, Word(Segment::c_linkStateAt));
        m_server.Poll(1);
        EXPECT_TRUE(m_server.TakeEvents().empty()) << "ended: polls do nothing";
    }

    TEST_F(ShmCorePair, TheLastBytesOfASilentPeerStillArriveInThePollThatEndsTheLink)
    {
        Start();
        // Sent without a client poll, so the client's tick in the segment stays as it was. The one
        // server poll at 1001 ms therefore finds both waiting bytes and an expired time-out, and
        // has to deliver the bytes before it reports the end.
        m_client.core.Send(Bytes(10));
        m_server.Poll(1001);
        // Read before the end word is stored: a peer that stores its end after its last read is
        // what tells the writer what it never took.
        EXPECT_EQ((std::vector<std::string>{"Data 10", "state 'Disconnected': Disc timeout"}), m_server.TakeEvents());
    }

    TEST_F(ShmCorePair, ALinkStateOtherThanAttachedEndsThePeer)
    {
        // The server compares with the attached value rather than looking for the disconnected
        // one, so a word that went back to waiting, or an unknown one such as 77, ends the link in
        // the same way.
        for (const std::uint32_t state : {Segment::c_disconnected, Segment::c_waitingForClient, 77u})
        {
            SCOPED_TRACE(state);
            ConnectedPair pair(m_size, c_s, c_c);
            CoreSide& server = pair.server;
            CoreSide& client = pair.client;
            const std::unique_ptr<std::uint8_t[]>& block = pair.block;
            // These ten bytes are in the ring before the state changes. The expected list without
            // a "Data 10" shows that the link state is checked ahead of the ring, unlike in the
            // time-out case, where waiting bytes are still delivered.
            client.core.Send(Bytes(10));
            server.TakeEvents();
            Segment::Store(block.get() + Segment::c_linkStateAt, state);
            server.Poll();
            EXPECT_EQ(std::vector<std::string>{"state 'Disconnected': Disc by header value"}, server.TakeEvents())
                << "no data once the peer said it left";
        }
    }

    TEST_F(ShmCorePair, DestroyingOneSideEndsTheOtherAtItsNextPoll)
    {
        Start();
        m_client.core.Close();
        EXPECT_TRUE(m_client.TakeEvents().empty()) << "Close raises nothing";
        // The closing side keeps a reason in its status although it raises no event, so code that
        // holds the object can still ask why it ended. The peer has no access to this text and
        // reports its own reason.
        EXPECT_EQ(L"dtor", m_client.core.GetStatus().reason);
        m_server.Poll();
        EXPECT_EQ(std::vector<std::string>{"state 'Disconnected': Disc by header value"}, m_server.TakeEvents());
    }

    // The writer's count of what its reader never took, at the link's end. The reader took two sends
    // whole and the first 15,683 bytes of a send of 20,000; three sends wait in the ring; with
    // `queued`, one more reached the ring only in part. A reader's end fixes its read index: the
    // sends beyond it count, also the one it read in part. An index that cannot be right (out of
    // range, or more unread than was written since the last sound one) proves nothing, and an end
    // that the reader did not store leaves it free to read on: then only what never reached the
    // ring whole counts, whatever the index says; those the ring holds whole and that were not seen
    // read are the reader's to have taken or not (SendsMaybeTaken), named apart.
    TEST_F(ShmCorePair, AtTheEndTheWriterCountsTheSendsItsReaderProvablyNeverTook)
    {
        // Each ring starts with its write index, followed four bytes later by its read index. For
        // ring 1, which carries the server's data, the client stores this word and the server
        // reads it.
        constexpr std::size_t c_readIndexAt = Segment::c_ring1At + 4;
        struct Case
        {
            const char* name;
            bool queued;
            // How the link ends once the sends are out; the reader stores its end unless `ends` does.
            std::function<void(CoreSide& server, CoreSide& client, std::uint8_t* block)> ends;
            std::vector<std::uint64_t> notTaken;
            // A send can appear here or in notTaken but not in both. Together the two lists name
            // the sends that the writer has not seen read to their end.
            std::vector<std::uint64_t> maybeTaken;
        };
        const auto readerLeaves = [](std::uint32_t index) {
            return [index](CoreSide&, CoreSide& client, std::uint8_t* block) {
                // The close comes first so that the index stored after it is the last word the
                // server finds. The server looks at it in its next poll and judges the reader's
                // end by that value.
                client.core.Close();
                Segment::Store(block + c_readIndexAt, index);
            };
        };
        const auto readerEnds = [](CoreSide&, CoreSide& client, std::uint8_t*) { client.core.Close(); };
        // The write index of ring 1 once every send is in it (21,110 bytes, no send queued).
        constexpr std::uint32_t c_allWritten = 21110 % 16384;
        // The sends wholly in the ring and not seen read, while the reader's reads are not final.
        const std::vector<std::uint64_t> inRing = {20000, 50, 60};
        // The last read index the server saw is 16683 % 16384 = 299, with 21110 - 16683 = 4427
        // bytes unread. An index of 0 would mean 4726 unread, more than were written since, so it
        // is rejected. An index of 16384 or above is outside the ring. In both cases the sends
        // that are whole in the ring move from notTaken to maybeTaken.
        const Case cases[] = {
            {"the reader ends", false, readerEnds, {20000, 50, 60}, {}},
            {"the reader ends, a send queued", true, readerEnds, {20000, 50, 60, 16000}, {}},
            {"an index that says all was read", false, readerLeaves(c_allWritten), {}, {}},
            {"an index out of range", true, readerLeaves(c_s), {16000}, inRing},
            {"an index far out of range", false, readerLeaves(0xFFFFFFFFu), {}, inRing},
            {"an index behind the reads seen before", false, readerLeaves(0), {}, inRing},
            {"an end the reader did not store", true,
             [](CoreSide&, CoreSide&, std::uint8_t* block) { Segment::Store(block + Segment::c_linkStateAt, 77); },
             {16000}, inRing},
            {"the reader falls silent", true, [](CoreSide& server, CoreSide&, std::uint8_t*) { server.Poll(1001); },
             {16000}, inRing},
            {"the link still runs", true, [](CoreSide&, CoreSide&, std::uint8_t*) {}, {16000}, inRing},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            ConnectedPair pair(m_size, c_s, c_c);
            CoreSide& server = pair.server;
            CoreSide& client = pair.client;
            const std::unique_ptr<std::uint8_t[]>& block = pair.block;
            ASSERT_TRUE(server.core.Send(Bytes(100)));
            ASSERT_TRUE(server.core.Send(Bytes(200)));
            // The first 300 bytes are read here so that the ring is empty again before the large
            // send. The 300 and 400 then leave room for 16383 - 700 = 15683 bytes of the 20000.
            client.Poll();
            ASSERT_TRUE(server.core.Send(Bytes(300)));
            ASSERT_TRUE(server.core.Send(Bytes(400)));
            ASSERT_TRUE(server.core.Send(Bytes(20000)));
            client.Poll();
            ASSERT_EQ(100u + 200 + 300 + 400 + 15683, client.received.size());
            // This poll does two things the cases rely on: the server sees the read index 299,
            // which becomes the last sound one, and it moves the remaining 4317 bytes of the large
            // send into the ring.
            server.Poll();
            ASSERT_TRUE(server.core.Send(Bytes(50)));
            ASSERT_TRUE(server.core.Send(Bytes(60)));
            if (c.queued)
            {
                // With 4427 bytes unread the ring has room for 11956, so 4044 of these 16000 stay
                // queued. A send that is not whole in the ring cannot have been taken whole, which
                // is why it counts as not taken in every case that has it.
                ASSERT_TRUE(server.core.Send(Bytes(16000)));
                ASSERT_GT(server.core.QueuedBytes(), 0u);
            }
            else
            {
                ASSERT_EQ(c_allWritten, Segment::Load(block.get() + Segment::c_ring1At));
            }
            server.TakeEvents();
            c.ends(server, client, block.get());
            // The server learns how the reader left at this poll. In the case of the silent reader
            // the link has ended already and the poll changes nothing.
            server.Poll();
            EXPECT_EQ(c.notTaken, server.core.SendsNotTaken());
            EXPECT_EQ(c.maybeTaken, server.core.SendsMaybeTaken());
            // The case of the running link skips this block, as its lists may still change. For an
            // ended link the index is set to "all read", which would empty the lists if they were
            // worked out again.
            if (server.core.Ended())
            {
                // Fixed at the end, whatever the segment says later.
                Segment::Store(block.get() + c_readIndexAt, Segment::Load(block.get() + Segment::c_ring1At));
                server.Poll();
                EXPECT_EQ(c.notTaken, server.core.SendsNotTaken());
                EXPECT_EQ(c.maybeTaken, server.core.SendsMaybeTaken());
            }
            server.core.Close();
            EXPECT_TRUE(server.core.SendsNotTaken().empty());
            EXPECT_TRUE(server.core.SendsMaybeTaken().empty());
        }
    }

    // A client must not trust the sizes it finds, since it is about to write at offsets derived
    // from them. Each case differs in one respect from a header that would be accepted, and the
    // comparison at the end proves that neither the refusal, a poll, a send nor the close changed
    // a byte.
    TEST_F(ShmCorePair, AClientRefusesAnUnsoundHeaderWithoutWritingIntoIt)
    {
        struct Case
        {
            const char* name;
            std::size_t size;  // the mapping's size
            std::uint32_t magic;
            std::uint32_t s;
            std::uint32_t c;
            const char* status;
            // The link-state word, when the mapping holds it.
            std::uint32_t linkState = Segment::c_waitingForClient;
        };
        // The header takes 40 bytes, so 39 is the largest mapping that is too small, and two rings
        // of 100 need 240 of the 200 there are. The wrapping pair adds up to 0x10 in 32 bits,
        // which would seem to fit, so the sum has to be taken in a wider type.
        const Case cases[] = {
            {"below the header", 39, Segment::c_magic, 16, 16, "state 'Error': segment too small"},
            {"empty mapping", 0, Segment::c_magic, 16, 16, "state 'Error': segment too small"},
            {"other magic", 200, 0x5600A308, 16, 16, "state 'Error': wrong magic"},
            {"rings beyond the mapping", 200, Segment::c_magic, 100, 100, "state 'Error': bad ring sizes"},
            {"ring of 1", 200, Segment::c_magic, 16, 1, "state 'Error': bad ring sizes"},
            {"misaligned ring 2", 200, Segment::c_magic, 17, 16, "state 'Error': bad ring sizes"},
            {"sizes that wrap 32 bits", 200, Segment::c_magic, 0xFFFFFFF0u, 0x20, "state 'Error': bad ring sizes"},
            {"held by another client", 200, Segment::c_magic, 16, 16, "state 'Error': segment not free",
             Segment::c_clientAttached},
            {"ended by its server", 200, Segment::c_magic, 16, 16, "state 'Error': segment not free",
             Segment::c_disconnected},
            {"unknown link state", 200, Segment::c_magic, 16, 16, "state 'Error': segment not free", 7},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Exactly the mapping's bytes (at least one, so there is a block to hand over).
            const std::size_t allocated = c.size == 0 ? 1 : c.size;
            // The block is allocated to the exact size, so that a memory checker can catch a read
            // past the mapping. The parentheses zero it, which gives the bytes that no case sets a
            // known value.
            std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[allocated]());
            if (c.size >= 12)
            {
                std::memcpy(block.get(), &c.magic, 4);
                std::memcpy(block.get() + 4, &c.s, 4);
                std::memcpy(block.get() + 8, &c.c, 4);
            }
            if (c.size >= Segment::c_linkStateAt + 4)
            {
                std::memcpy(block.get() + Segment::c_linkStateAt, &c.linkState, 4);
            }
            const std::vector<std::uint8_t> before(block.get(), block.get() + allocated);
            CoreSide client(Settings(false));
            client.core.StartClient(block.get(), c.size);
            EXPECT_EQ(std::vector<std::string>{c.status}, client.TakeEvents());
            // After the refusal the client has ended: neither a poll nor a send may raise another
            // event or reach into the segment.
            client.Poll();
            client.core.Send(Bytes(5));
            EXPECT_TRUE(client.TakeEvents().empty());
            client.core.Close();
            EXPECT_EQ(before, std::vector<std::uint8_t>(block.get(), block.get() + allocated));
        }
    }

    TEST_F(ShmCorePair, APeerIndexOutOfRangeEndsTheLinkInError)
    {
        struct Case
        {
            const char* name;
            bool serverReads;    // the server's incoming ring carries the bad index; else its outgoing one
        };
        for (const Case& c : {Case{"write index of ring 2", true}, Case{"read index of ring 1", false}})
        {
            SCOPED_TRACE(c.name);
            ConnectedPair pair(m_size, c_s, c_c);
            CoreSide& server = pair.server;
            const std::unique_ptr<std::uint8_t[]>& block = pair.block;
            server.TakeEvents();
            const std::size_t at = c.serverReads ? Segment::Ring2At(c_s) : Segment::c_ring1At + 4;
            // Stores the ring's own size, the smallest value out of range: valid indexes run from
            // 0 to 16383, so 16384 must be refused although it is just one too many. Used as an
            // offset, it would point past the ring's data.
            Segment::Store(block.get() + at, c.serverReads ? c_c : c_s);
            server.Poll();
            EXPECT_EQ(std::vector<std::string>{"state 'Error': bad peer index"}, server.TakeEvents());
            EXPECT_EQ(Segment::c_disconnected, Segment::Load(block.get() + Segment::c_linkStateAt));
        }
    }

    // A send before the client attaches is treated as an error of the caller and ends the link,
    // while a send after the end is merely refused. The difference matters to callers: the first
    // reason must survive, so a late send cannot hide why the link ended.
    TEST_F(ShmCorePair, SendsOutsideConnected)
    {
        // Before a client: the link ends in Error.
        m_server.core.StartServer(m_block.get(), m_size, c_s, c_c);
        EXPECT_FALSE(m_server.core.Send(Bytes(3)));
        EXPECT_EQ(std::vector<std::string>{"state 'Error': Sending data in a wrong state 'Initial'"},
                  m_server.TakeEvents());
        // Once ended, a send changes neither the state nor the reason.
        EXPECT_FALSE(m_server.core.Send(Bytes(3)));
        EXPECT_TRUE(m_server.TakeEvents().empty());
        EXPECT_EQ(L"Sending data in a wrong state 'Initial'", m_server.core.GetStatus().reason);

        std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[m_size]);
        CoreSide server(Settings(true));
        CoreSide client(Settings(false));
        server.core.StartServer(block.get(), m_size, c_s, c_c);
        client.core.StartClient(block.get(), m_size);
        EXPECT_TRUE(client.core.Send(Utils::ByteArray())) << "an empty send is taken";
        client.core.Disconnect(L"by test", false);
        client.TakeEvents();
        EXPECT_FALSE(client.core.Send(Bytes(3)));
        // Refused bytes leave no trace: they are not counted as unsent, and the write index of the
        // client's ring, checked below, is still 0.
        EXPECT_EQ(0u, client.core.UnsentBytes());
        EXPECT_TRUE(client.TakeEvents().empty());
        EXPECT_EQ((Status{Status::Disconnected, L"by test"}.ToString()), client.core.GetStatus().ToString());
        EXPECT_EQ(0u, Segment::Load(block.get() + Segment::Ring2At(c_s))) << "nothing written";
    }

    TEST_F(ShmCorePair, ARoomRequestIsAnsweredAtTheFirstOwnPollAfterThePeerReadDownToTheMark)
    {
        Start();
        EXPECT_TRUE(m_server.core.Send(Bytes(20000)));  // 16383 in the ring, 3617 queued
        // The mark is compared with all bytes the peer has not read, those in the ring as well as
        // those queued. At this point that is 20000, so the request stays open.
        m_server.core.RequestSendRoom(1000);
        m_server.Poll();
        EXPECT_TRUE(m_server.TakeEvents().empty()) << "the peer has read nothing";
        m_client.Poll();
        EXPECT_TRUE(m_server.TakeEvents().empty()) << "the peer's read is seen at this side's poll";
        m_server.Poll();
        // The first read brought the count to 3617, still above 1000. This poll moves those bytes
        // from the queue to the ring, which raises SendBuffEmpty but does not make them read. The
        // next round takes the count to 0 and answers the request.
        EXPECT_EQ(3617u, m_server.core.UnsentBytes());
        EXPECT_EQ(std::vector<std::string>{"SendBuffEmpty"}, m_server.TakeEvents()) << "above the mark still";
        m_client.Poll();
        m_server.Poll();
        EXPECT_EQ(std::vector<std::string>{"SendRoom"}, m_server.TakeEvents());
        m_client.Poll();
        m_server.Poll();
        EXPECT_TRUE(m_server.TakeEvents().empty()) << "once per request";

        // A mark that holds already: answered within the call.
        m_server.core.RequestSendRoom(0);
        EXPECT_EQ(std::vector<std::string>{"SendRoom"}, m_server.TakeEvents());

        // A later request replaces the one not yet answered.
        m_server.core.Send(Bytes(20000));
        m_server.core.RequestSendRoom(0);
        // After one read 3617 bytes are left, which meets the mark of 5000 but not that of 0.
        // SendRoom in this round therefore belongs to the second request, and the silence once
        // everything is read shows that the first one is gone.
        m_server.core.RequestSendRoom(5000);
        m_client.Poll();
        m_server.Poll();
        EXPECT_EQ((std::vector<std::string>{"SendBuffEmpty", "SendRoom"}), m_server.TakeEvents());
        m_client.Poll();
        m_server.Poll();
        EXPECT_TRUE(m_server.TakeEvents().empty()) << "the replaced request is not answered too";

        // The end drops a request, and an ended link takes none.
        m_server.core.Send(Bytes(100));
        m_server.core.RequestSendRoom(0);
        m_server.TakeEvents();
        m_client.core.Close();
        m_server.Poll();
        EXPECT_EQ(std::vector<std::string>{"state 'Disconnected': Disc by header value"}, m_server.TakeEvents());
        // This mark would hold at once on a running link, whatever is unsent, so the absence of an
        // event is due to the link's end alone.
        m_server.core.RequestSendRoom(UINT64_MAX);
        m_server.Poll();
        EXPECT_TRUE(m_server.TakeEvents().empty());
    }

    TEST_F(ShmCorePair, AServerWaitsForItsClientUpToTheAttachTimeOut)
    {
        // A limit of 0 means no limit, not an immediate time-out. With 30000 the poll at exactly
        // 30000 ms still waits, and the one a millisecond later ends the link.
        for (const int limit : {0, 30000})
        {
            SCOPED_TRACE(limit);
            LinkCore::Settings settings = Settings(true);
            settings.attachTimeoutMs = limit;
            std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[m_size]);
            CoreSide server(settings);
            server.core.StartServer(block.get(), m_size, c_s, c_c);
            server.Poll(30000);
            EXPECT_TRUE(server.TakeEvents().empty());
            server.Poll(1);
            if (limit == 0)
            {
                server.Poll(1000000);
                EXPECT_TRUE(server.TakeEvents().empty()) << "waits without limit";
                EXPECT_EQ(Status::Initial, server.core.GetStatus().state);
            }
            else
            {
                EXPECT_EQ(std::vector<std::string>{"state 'Disconnected': attach timeout"}, server.TakeEvents());
            }
        }
    }

    // The time-out stores the end in the segment, and that word is what turns the late client
    // away. If the client overwrote it with its attach, it would believe itself connected to a
    // server that no longer polls the rings.
    TEST_F(ShmCorePair, AClientLaterThanTheAttachTimeOutIsRefusedAndTheServerStaysEnded)
    {
        LinkCore::Settings settings = Settings(true);
        settings.attachTimeoutMs = 1000;
        std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[m_size]);
        CoreSide server(settings);
        server.core.StartServer(block.get(), m_size, c_s, c_c);
        server.Poll(1001);
        ASSERT_EQ(std::vector<std::string>{"state 'Disconnected': attach timeout"}, server.TakeEvents());

        CoreSide client(Settings(false));
        client.core.StartClient(block.get(), m_size);
        EXPECT_EQ(std::vector<std::string>{"state 'Error': segment not free"}, client.TakeEvents());
        EXPECT_EQ(Segment::c_disconnected, Segment::Load(block.get() + Segment::c_linkStateAt));
        server.Poll(1);
        EXPECT_TRUE(server.TakeEvents().empty());
        EXPECT_EQ(Status::Disconnected, server.core.GetStatus().state);
    }

    TEST_F(ShmCorePair, AServerRefusesRingsItCannotLayOutAndLeavesTheBlockAlone)
    {
        // A filling other than zero also shows up a server that clears the block before it checks
        // the sizes. The rings of 6 and 16 bytes would easily fit, so it is the size 6 itself, not
        // a multiple of four, that is refused.
        std::memset(m_block.get(), 0x5A, m_size);
        m_server.core.StartServer(m_block.get(), m_size, 6, 16);
        EXPECT_EQ(std::vector<std::string>{"state 'Error': bad ring sizes"}, m_server.TakeEvents());
        for (std::size_t at = 0; at < m_size; ++at)
        {
            ASSERT_EQ(0x5A, m_block[at]) << at;
        }
    }

    // Both sides wake their peer; every wake is recorded as "<side> <ring> <word>".
    class ShmWakingPair : public ShmCorePair
    {
    protected:
        ShmWakingPair() : ShmCorePair(Waking(true), Waking(false)) {}

        LinkCore::Settings Waking(bool server)
        {
            LinkCore::Settings settings = Settings(server);
            // Raises the queue bound to 1048576 bytes, as the tests of this fixture queue far more
            // than the default 131072.
            settings.minSendQueueBytes = 1 << 20;
            settings.wake = [this, server](const std::uint8_t* word) {
                const std::size_t at = static_cast<std::size_t>(word - m_block.get());
                const char* names[] = {"ring1 write", "ring1 read", "ring2 write", "ring2 read"};
                // Turns the address of the woken word into a name: each ring has its write index
                // first and its read index four bytes on. For ring 1 that gives 0 or 1, for ring 2
                // it gives 2 or 3.
                const std::size_t index = at < Segment::Ring2At(c_s) ? (at - Segment::c_ring1At) / 4
                                                                     : 2 + (at - Segment::Ring2At(c_s)) / 4;
                m_wakes.push_back(std::string(server ? "server " : "client ") + names[index]);
                // Runs inside the client's own poll or send, so a test can let the server act at
                // the very moment the client wakes it. It must be set after Start, or the attach's
                // wake would call it too.
                if (!server && onClientWake)
                {
                    onClientWake();
                }
            };
            return settings;
        }

        std::vector<std::string> TakeWakes()
        {
            std::vector<std::string> out;
            out.swap(m_wakes);
            return out;
        }

        std::vector<std::string> m_wakes;
        std::function<void()> onClientWake;
    };

    TEST_F(ShmWakingPair, OnlyAPeerThatMaySleepIsWoken)
    {
        // A reader sleeps only on an empty ring, a writer only on a full one.
        Start();
        EXPECT_EQ(std::vector<std::string>{"client ring2 write"}, TakeWakes()) << "the attach wakes a waiting server";
        struct Step
        {
            const char* what;
            std::function<void()> action;
            std::vector<std::string> wakes;
        };
        // The steps build on one another, so their order cannot change. Wakes follow the state of
        // the ring before the action: writing wakes the reader if the ring was empty, reading
        // wakes the writer if it was full. The close wakes on both words, because the peer may be
        // asleep waiting for bytes or for room.
        const Step steps[] = {
            {"a send into an empty ring", [&]() { m_server.core.Send(Bytes(100)); }, {"server ring1 write"}},
            {"a send before the peer read", [&]() { m_server.core.Send(Bytes(50)); }, {}},
            {"a read of a ring that was not full", [&]() { m_client.Poll(); }, {}},
            {"the other direction", [&]() { m_client.core.Send(Bytes(10)); }, {"client ring2 write"}},
            {"a send that fills the ring", [&]() { m_server.core.Send(Bytes(20000)); }, {"server ring1 write"}},
            {"a poll that finds the ring still full", [&]() { m_server.Poll(); }, {}},
            {"a read of the full ring", [&]() { m_client.Poll(); }, {"client ring1 read"}},
            {"the rest into the emptied ring", [&]() { m_server.Poll(); }, {"server ring1 write"}},
            {"the end of one side", [&]() { m_client.core.Close(); }, {"client ring2 write", "client ring1 read"}},
        };
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.what);
            step.action();
            EXPECT_EQ(step.wakes, TakeWakes());
        }
        m_server.Poll();
        // The last 3617 bytes are missing on purpose: they reached the ring, but the client closed
        // without another poll.
        EXPECT_EQ(Text(Bytes(100)) + Text(Bytes(50)) + Text(Bytes(20000)).substr(0, 16383), m_client.received);
    }

    TEST_F(ShmWakingPair, APollReadsWhatAWokenWriterRefillsUpToItsBound)
    {
        Start();
        // The writer polls as soon as the reader wakes it, as a process on another core would.
        onClientWake = [this]() { m_server.Poll(0); };
        const std::size_t ring = c_s - 1;
        // Four full rings and seven bytes more than one poll may read. Each read empties a full
        // ring, which wakes the server, and it refills the ring before the client looks again.
        // Without the bound, the first poll would go on until the server ran out of data and keep
        // its thread from other work.
        const Utils::ByteArray big = Bytes(ring * (LinkCore::c_readsPerPoll + 4) + 7);
        m_server.core.Send(big);
        m_client.Poll();
        const std::vector<std::string> firstPoll = m_client.TakeEvents();
        EXPECT_EQ(std::vector<std::string>(LinkCore::c_readsPerPoll, "Data " + std::to_string(ring)), firstPoll);
        m_client.Poll();
        m_client.Poll();
        EXPECT_EQ(Text(big), m_client.received);
    }

    TEST_F(ShmWakingPair, AWatchHasWorkFromAChangeOfThePeerUntilThePollThatTakesIt)
    {
        // Asks for a new watch at each call, just as a side would before going to sleep. It may be
        // used only while the side is running, since an ended side has no watch to dereference.
        const auto hasWork = [this](const CoreSide& side) { return side.core.GetWatch()->HasWork(m_block.get()); };
        m_server.core.StartServer(m_block.get(), m_size, c_s, c_c);
        ASSERT_TRUE(m_server.core.GetWatch().has_value()) << "a server waiting for its client";
        EXPECT_FALSE(hasWork(m_server));
        // Bytes from a peer that has not attached: one poll looks, the next watch is quiet again.
        SetWord(Segment::Ring2At(c_s), 5);
        EXPECT_TRUE(hasWork(m_server));
        m_server.Poll();
        EXPECT_EQ(Status::Initial, m_server.core.GetStatus().state);
        EXPECT_FALSE(hasWork(m_server));
        SetWord(Segment::Ring2At(c_s), 0);

        m_client.core.StartClient(m_block.get(), m_size);
        EXPECT_TRUE(hasWork(m_server)) << "the link state changed";
        m_server.Poll();
        EXPECT_FALSE(hasWork(m_server));
        EXPECT_FALSE(hasWork(m_client));

        m_server.core.Send(Bytes(100));
        EXPECT_TRUE(hasWork(m_client));
        m_client.Poll();
        EXPECT_FALSE(hasWork(m_client));

        m_server.core.Send(Bytes(20000));
        // With the ring full the server waits for the client's read index to move. Once the queue
        // has been emptied into the ring, the client's reads no longer concern it, and the watch
        // stops counting them as work.
        ASSERT_TRUE(m_server.core.GetWatch()->waitsForRoom);
        EXPECT_FALSE(hasWork(m_server)) << "the ring is full";
        m_client.Poll();
        EXPECT_TRUE(hasWork(m_server)) << "the peer read";
        m_server.Poll();
        EXPECT_FALSE(m_server.core.GetWatch()->waitsForRoom);
        EXPECT_FALSE(hasWork(m_server));

        SetWord(Segment::c_linkStateAt, 77);
        EXPECT_TRUE(hasWork(m_client));
        m_client.Poll();
        EXPECT_FALSE(m_client.core.GetWatch().has_value()) << "an ended side watches nothing";
    }

    TEST_F(ShmWakingPair, APausedSideLeavesThePeersBytesWaitingWhileBothKeepTheLinkAlive)
    {
        Start();
        TakeWakes();
        const auto hasWork = [this](const CoreSide& side) { return side.core.GetWatch()->HasWork(m_block.get()); };
        m_client.core.SetReceivePaused(true);
        std::string sent;
        for (int i = 0; i < 10; ++i)
        {
            const Utils::ByteArray chunk = Bytes(20000, static_cast<char>('a' + i));
            // Ten chunks make 200000 bytes, of which 183617 are queued behind the full ring. Each
            // chunk starts with another letter, so chunks that change places are noticed at the
            // end.
            ASSERT_TRUE(m_server.core.Send(chunk));
            sent += Text(chunk);
        }
        m_client.core.Send(Bytes(300, 'z'));
        // Ten seconds of polls, ten time-outs: each side still sees the other's tick change.
        for (int round = 0; round < 200; ++round)
        {
            m_client.Poll();
            ASSERT_FALSE(hasWork(m_client)) << "a sleeping paused side would poll again at once; round " << round;
            m_server.Poll();
        }
        EXPECT_EQ(Status::Connected, m_client.core.GetStatus().state);
        EXPECT_EQ(Status::Connected, m_server.core.GetStatus().state);
        EXPECT_EQ((std::vector<std::string>{"SendBuffEmpty"}), m_client.TakeEvents()) << "no Data while paused";
        EXPECT_EQ(std::vector<std::string>{"Data 300"}, m_server.TakeEvents()) << "the paused side still sends";
        EXPECT_EQ(sent.size(), m_server.core.UnsentBytes());
        EXPECT_EQ(sent.size() - (c_s - 1), m_server.core.QueuedBytes()) << "the ring is full, the rest waits";

        // The link state is still work for a paused side.
        SetWord(Segment::c_linkStateAt, 77);
        EXPECT_TRUE(hasWork(m_client));
        SetWord(Segment::c_linkStateAt, Segment::c_clientAttached);
        EXPECT_FALSE(hasWork(m_client));

        m_client.core.SetReceivePaused(false);
        EXPECT_TRUE(hasWork(m_client)) << "the waiting bytes are work again";
        TakeWakes();
        m_client.Poll();
        EXPECT_EQ(std::vector<std::string>{"client ring1 read"}, TakeWakes()) << "the waiting writer is woken";
        // Each round moves at most one ring of 16383 bytes, as no server poll runs inside the
        // client's here, so 200000 bytes take 13 reads. The limit of 50 leaves room to spare and
        // makes a stalled link fail the test instead of looping for ever.
        for (int round = 0; round < 50 && m_server.core.UnsentBytes() > 0; ++round)
        {
            m_server.Poll();
            m_client.Poll();
        }
        EXPECT_EQ(0u, m_server.core.UnsentBytes());
        EXPECT_TRUE(m_client.received == sent) << "everything, in order";
        // A single event for ten sends: the queue did not run empty between them, and
        // SendBuffEmpty reports an emptied queue rather than a finished send.
        EXPECT_EQ(std::vector<std::string>{"SendBuffEmpty"}, m_server.TakeEvents());
    }

    // The other tests here compare events with these exact texts. The colon and what follows
    // appear only if the reason is not empty, and a default Status is Initial without a reason.
    TEST(ShmStatus, TextIsTheStateNameAndTheReasonWhenThereIsOne)
    {
        EXPECT_EQ(L"state 'Connected'", (Status{Status::Connected, L""}.ToString()));
        EXPECT_EQ(L"state 'Disconnected': Disc timeout", (Status{Status::Disconnected, L"Disc timeout"}.ToString()));
        EXPECT_EQ(L"state 'Initial'", Status().ToString());
        EXPECT_EQ(L"state 'Error': wrong magic", (Status{Status::Error, L"wrong magic"}.ToString()));
    }
}  // namespace
