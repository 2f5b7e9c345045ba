#pragma once

// The simulated virtualisation client's channel functions: the table handed to the plug-in's entry
// points, and the client's side of the one channel the plug-in registers.
//
//     Sim::SimClient& client = Sim::SimClient::Instance();
//     libVMware::CHANNEL_ENTRY_POINTS table = client.Table();
//     entry(&table);                                    // the plug-in registers its channel
//     client.Connection(libVMware::CHANNEL_EVENT_CONNECTED, "sim-server");
//     client.SetHostedSink(...);                         // whole messages the plug-in wrote
//     client.DeliverToPlugin(bytes);                     // one hosted-side message, cut into chunks
//     client.CancelPending(); client.Connection(libVMware::CHANNEL_EVENT_DISCONNECTED);
//
// How the client behaves, on purpose unlike a polite caller:
// - every write is accepted and completed either inside the write call or later on the client's
//   completion thread, at random (seeded); but while the hosted side has more than its bound of
//   written messages still to take (HostedTook), completions wait, as a channel's writes do when its
//   far end is slow. The bound is c_simHostedBacklogBytes, a client that stays close to its far
//   end; after CompleteWhenSent it is c_simSendBufferBytes, a client that completes a write once it
//   has sent it into its network connection and waits only while that connection is full, so that
//   the plug-in's writes may run far ahead of what the hosted side has taken and answered; such a
//   client sends inside the write call, which then takes c_simSendCostUs of the caller's time;
// - each hosted-side message (at most 1600 bytes) reaches the plug-in on the client's delivery
//   thread in chunks of varied size with the first/last flags;
// - CancelPending cancels every write still pending that it holds back (as a client does before it
//   reports the disconnect) and completes those it had sent already; later writes are refused.
//
// One client per process: the plain table's functions carry no context, so they reach the
// process's instance. Any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VMware/Shared/VChannelApi.h"

namespace Sim
{
    struct SimClientCounters
    {
        std::uint64_t m_writes = 0;
        std::uint64_t m_writeBytes = 0;
        std::uint64_t m_completedInside = 0;
        std::uint64_t m_completedLater = 0;
        std::uint64_t m_cancelled = 0;
        std::uint64_t m_refusedWrites = 0;
        // The most the hosted side had still to take of what the plug-in wrote.
        std::uint64_t m_mostHostedBacklog = 0;
        std::uint64_t m_messagesOut = 0;  // hosted-side messages given to the plug-in
        std::uint64_t m_bytesOut = 0;     // and their bytes
        std::uint64_t m_biggestMessageOut = 0;
        std::uint64_t m_chunksOut = 0;
        std::uint64_t m_biggestChunk = 0;
        std::uint64_t m_smallestChunk = 0;
        // The client's calls into the plug-in (connection events, data, write results): the longest
        // one and how many took longer than c_slowCallMs.
        std::int64_t m_longestCallMs = 0;
        std::string m_longestCall;
        std::uint64_t m_slowCalls = 0;
        // The plug-in's writes that StallOneWrite kept inside the call.
        int m_stalledWrites = 0;
        int m_initCalls = 0;
        int m_openCalls = 0;
        int m_closeCalls = 0;
        std::string m_channelName;
        std::uint32_t m_channelOptions = 0;
        std::uint32_t m_version = 0;
    };

    // What the hosted side may have to take before the client completes no more writes.
    constexpr std::size_t c_simHostedBacklogBytes = 256 * 1024;
    // The same for a client that completes writes once sent (CompleteWhenSent): what its network
    // connection holds before the client's sends wait, taken as Linux's ceiling of a TCP socket's
    // send buffer (net.ipv4.tcp_wmem, 4 MiB by default). A real path holds more (the server's
    // receive buffer, its relay to the hosted application), so this lets the plug-in's writes run
    // ahead of the hosted side by no more than a real client would. The plug-in's keep-alive waits
    // behind what the connection holds and must cross it within the session's response time; with
    // the sanitizers the hosted side takes it several times slower, so there the connection holds
    // 1 MiB (what then decides is the load, not the flow control).
#if defined(OX_ASAN)
    constexpr std::size_t c_simSendBufferBytes = 1024 * 1024;
#else
    constexpr std::size_t c_simSendBufferBytes = 4 * 1024 * 1024;
#endif
    // What the send inside the write call takes of the caller's thread for one message (at most
    // 1600 bytes) in that mode: a client's protocol stack frames, compresses and encrypts it and
    // makes a system call, which on a loaded machine takes this long and more. The plug-in's thread
    // that writes into the channel is then as busy as with a real client.
    constexpr int c_simSendCostUs = 150;

    // A call of the client into the plug-in that takes longer blocks the client (its exit() too).
    // The plain build keeps the client's bound. The sanitizer build runs beside other sanitizer
    // tests and the fuzz targets: in one CI run the eight longest disconnects of its chain runs
    // took 285, 317, 425, 473, 548, 628, 2,155 and 4,856 ms (the last a flood's, at load 44), where
    // the plain run's eight longest took 53 ms to 90 ms. It is given six times as long.
#if defined(OX_ASAN)
    constexpr std::int64_t c_slowCallMs = 6000;
#else
    constexpr std::int64_t c_slowCallMs = 1000;
#endif

    class SimClient
    {
    public:
        // A whole message the plug-in wrote (1..1600 bytes).
        using SinkFn = std::function<void(const std::string& message)>;
        // The result of a hosted-side message: true when it reached the plug-in.
        using DeliveredFn = std::function<void(bool delivered)>;
        // The channel became usable (true) or stopped being usable (false).
        using OpenFn = std::function<void(bool open)>;

        static SimClient& Instance();

        void Seed(std::uint32_t seed);
        // Share of writes completed inside the write call, 0..100.
        void SetInsidePercent(int percent) { m_insidePercent = percent; }
        // From now on writes complete while the hosted side has at most c_simSendBufferBytes to take,
        // not c_simHostedBacklogBytes.
        void CompleteWhenSent();
        // From now on every write completes inside the call, right after its bytes went to the hosted
        // side, however far behind the hosted side is: nothing the client took stays pending, so a
        // disconnect finds every write either completed or refused.
        void CompleteInside();

        libVMware::CHANNEL_ENTRY_POINTS Table() const;
        libVMware::CHANNEL_ENTRY_POINTS_EX TableEx() const;
        // The init handle the extended entry is given.
        void* ExInitHandle() const { return const_cast<char*>(&m_exHandleMark); }

        // Connection events, delivered on the calling thread. data/length: the event's data (the
        // server's name for the connected event, handed over without a terminating zero).
        void Connection(std::uint32_t event, const std::string& data = std::string());

        void SetHostedSink(SinkFn sink, OpenFn open);
        void ClearHostedSink();
        // The hosted side has taken bytes of what the sink gave it (any thread).
        void HostedTook(std::size_t bytes);
        // Queues one hosted-side message (1..1600 bytes) for the delivery thread.
        void DeliverToPlugin(const std::string& message, DeliveredFn done);

        // From now on writes stay pending until CancelPending, their bytes with the client (a client
        // that stopped taking data before its disconnect).
        // The plug-in's first write from number atWrite on (counted over the run) that starts a
        // session frame stays inside the call for ms before the client takes its bytes, once: a
        // client whose write waits that long for its own threads, as a write may on a loaded
        // machine.
        void StallOneWrite(std::uint64_t atWrite, int ms);
        void HoldCompletions();
        // Cancels every pending write that the client held back (WRITE_CANCELLED on the calling
        // thread), completes those it had sent, and refuses later writes. Returns how many were
        // cancelled.
        std::size_t CancelPending();

        bool ChannelOpen() const;
        std::size_t PendingCount() const;
        // Of those, the writes made while completions are held (HoldCompletions): their bytes stay
        // with the client, and CancelPending cancels them. The others complete at their time.
        std::size_t HeldCount() const;
        // Hosted-side messages queued for the delivery thread.
        std::size_t OutgoingCount() const;
        SimClientCounters Counters() const;

        // Ends the client's threads; pending work is dropped.
        void Stop();

    private:
        SimClient();

        struct PendingWrite
        {
            std::uint32_t m_openHandle;
            void* m_userData;
            std::chrono::steady_clock::time_point m_due;
            // Its bytes went to the hosted side (the client was not holding its completions).
            bool m_sent;
        };
        struct Outgoing
        {
            std::string m_message;
            DeliveredFn m_done;
        };

        // Table functions.
        static std::uint32_t Init(void** ppInitHandle, libVMware::CHANNEL_DEF* def, std::int32_t count,
                                  std::uint32_t version, libVMware::PCHANNEL_INIT_EVENT_FN fn);
        static std::uint32_t InitEx(void* userParam, void* clientContext, void* initHandle,
                                    libVMware::CHANNEL_DEF* def, std::int32_t count, std::uint32_t version,
                                    libVMware::PCHANNEL_INIT_EVENT_EX_FN fn);
        static std::uint32_t Open(void* initHandle, std::uint32_t* openHandle, char* name,
                                  libVMware::PCHANNEL_OPEN_EVENT_FN fn);
        static std::uint32_t OpenEx(void* initHandle, std::uint32_t* openHandle, char* name,
                                    libVMware::PCHANNEL_OPEN_EVENT_EX_FN fn);
        static std::uint32_t Close(std::uint32_t openHandle);
        static std::uint32_t CloseEx(void* initHandle, std::uint32_t openHandle);
        static std::uint32_t Write(std::uint32_t openHandle, void* data, std::uint32_t length, void* userData);
        static std::uint32_t WriteEx(void* initHandle, std::uint32_t openHandle, void* data, std::uint32_t length,
                                     void* userData);

        std::uint32_t DoInit(const libVMware::CHANNEL_DEF* def, std::int32_t count, std::uint32_t version);
        std::uint32_t DoOpen(void* initHandle, std::uint32_t* openHandle, const char* name);
        std::uint32_t DoWrite(void* initHandle, std::uint32_t openHandle, const void* data, std::uint32_t length,
                              void* userData);
        void ChannelEvent(std::uint32_t event, void* data, std::uint32_t length, std::uint32_t total,
                          std::uint32_t flags);
        // Runs call (one call into the plug-in) and notes how long it took under what.
        template <typename Call>
        void Timed(const char* what, Call&& call);
        void CompletionLoop();
        void DeliveryLoop();
        std::vector<std::size_t> ChunkSizes(std::size_t total);

        const char m_exHandleMark = 0;
        const char m_userParamMark = 0;

        mutable std::mutex m_mutex;
        std::condition_variable m_cond;
        std::mt19937 m_random;
        std::atomic<int> m_insidePercent{30};
        SimClientCounters m_counters;
        // Callbacks, stored by the init and open functions.
        libVMware::PCHANNEL_INIT_EVENT_FN m_initFn = nullptr;
        libVMware::PCHANNEL_INIT_EVENT_EX_FN m_initFnEx = nullptr;
        void* m_userParam = nullptr;
        void* m_initHandle = nullptr;
        libVMware::PCHANNEL_OPEN_EVENT_FN m_openFn = nullptr;
        libVMware::PCHANNEL_OPEN_EVENT_EX_FN m_openFnEx = nullptr;
        std::uint32_t m_openHandle = 0;
        bool m_open = false;
        bool m_refuseWrites = false;
        bool m_hold = false;
        std::uint64_t m_stallAtWrite = 0;
        int m_stallMs = 0;
        // Bytes given to the sink that the hosted side has not taken yet, and how many of them
        // completions allow.
        std::size_t m_hostedBacklog = 0;
        std::size_t m_hostedBacklogBound = c_simHostedBacklogBytes;
        std::atomic<bool> m_sendInsideWrite{false};
        bool m_completeInside = false;
        std::deque<PendingWrite> m_pending;
        std::deque<Outgoing> m_outgoing;
        SinkFn m_sink;
        OpenFn m_openSink;
        bool m_stop = false;
        std::thread m_completer;
        std::thread m_deliverer;
    };
}  // namespace Sim
