// The peer process of the two-process shared-memory tests; see ShmTestTypes.h.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include "MediaBridgeControl/ShMemTransp.h"
#include "MediaBridgeControl/tests/ShmTestTypes.h"
#include "OxLogV2/Log.h"
#include "Utils/DelayInit.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    using MediaBridgeControl::TranspState;

    // Flushed at once, because stdout into a pipe is fully buffered and a reader waiting for this
    // line would otherwise not get it until much later.
    void Say(const std::string& line)
    {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

    // Lives on the peer's message thread.
    class Peer : public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        Peer(const std::string& name, bool server, const MediaBridgeControl::ShMemTransp::Timings& timings,
             std::promise<int>& done)
            : m_log(OxLogV2::RootNode(), "ShmLinkPeer"),
              m_receiver(ShmTest::c_protoVersion, m_requests),
              m_done(done),
              m_transp(m_log, name, *this, server, timings)
        {
        }

        // A state other than Connected ends the run only after a Connected one, so earlier states
        // are merely reported. FatalError ends it at any time, also with code 0, so only the STATE
        // line tells the two endings apart.
        void OnStateChanged() override
        {
            const MediaBridgeControl::MbcTranspState state = m_transp.GetState();
            Say("STATE " + Utils::WstringToUtf8(state.ToString()));
            if (state.state == TranspState::Connected)
            {
                m_wasConnected = true;
            }
            else if (m_wasConnected || state.state == TranspState::FatalError)
            {
                Finish(0);
            }
        }

        // Loops until no packet is left, since one chunk of data may complete several. An
        // exception stops here and ends the run with code 3.
        void OnRecvData(const Utils::ByteArray& data) override
        {
            try
            {
                m_receiver.Put(data);
                while (const boost::shared_ptr<MbProtocol::Packet> packet = m_receiver.PeekPacket())
                {
                    const auto message = packet->As<MediaBridgeControl::StreamStartData>();
                    // The request's context goes back in the answer: a request with contextToReply
                    // 7 gets a response with 7 in both context fields.
                    m_transp.SendData(MbProtocol::MakePacket(ShmTest::Header(false, packet->Header().contextToReply),
                                                             *message));
                }
            }
            catch (const std::exception& e)
            {
                Say(std::string("bad packet: ") + e.what());
                Finish(3);
            }
        }

    private:
        // The first code wins. A second set_value on the promise would throw, for instance when
        // the link ends after a bad packet has already finished the run.
        void Finish(int code)
        {
            if (!m_finished)
            {
                m_finished = true;
                m_done.set_value(code);
            }
        }

        OxLogV2::Log m_log;
        ShmTest::Requests m_requests;
        MbProtocol::PackReceiver m_receiver;
        std::promise<int>& m_done;
        bool m_wasConnected = false;
        bool m_finished = false;
        // Declared last, so the members its callbacks use are constructed before it and destroyed
        // after it.
        MediaBridgeControl::ShMemTransp m_transp;
    };
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "poll-only"))
    {
        std::fputs("usage: ShmLinkPeer <client|server> <name> <poll ms> <time-out ms> [poll-only]\n", stderr);
        return 2;
    }
    Utils::DelayInitHost::Inst().DoInit();
    const bool server = std::string(argv[1]) == "server";
    MediaBridgeControl::ShMemTransp::Timings timings;
    timings.pollIntervalMs = std::atoi(argv[3]);
    timings.timeoutMs = std::atoi(argv[4]);
    // The check above lets a sixth argument through only if it is "poll-only", so the count alone
    // decides.
    timings.wakeUps = argc == 5;

    // Outlives the thread and the peer, which holds a reference to it.
    std::promise<int> done;
    int code = 1;
    {
        iCore::MsgThread thread("ShmPeer", Platform::Thread::NormalPriority, true, true, 0);
        Peer* peer = nullptr;
        // On the thread, so that "ready" comes before the link's first posted report.
        iCore::MsgThreadFnBlocked(thread, [&]() {
            peer = new Peer(argv[2], server, timings, done);
            Say("ready");
        });
        // Blocks the main thread until Finish runs on the message thread.
        code = done.get_future().get();
        // Deleted here and not in Finish, which runs inside a callback from the peer's own
        // m_transp. The blocking call completes the deletion on the peer's thread before that
        // thread object is destroyed.
        iCore::MsgThreadFnBlocked(thread, [&]() { delete peer; });
    }
    return code;
}
