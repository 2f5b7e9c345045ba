/*
 * Plays the client end of one virtual channel inside the plug-in's own process. What the plug-in
 * writes goes through DoWrite to the hosted sink, and its completion is reported either at once or
 * later by CompletionLoop. Hosted messages queue for DeliveryLoop, which cuts them into chunks and
 * raises data events. One mutex guards the queues, counters and stored callbacks, and one
 * condition variable wakes both loops. Calls into the plug-in and the sinks run with that mutex
 * released, since they may come back into functions that lock it. Init has to succeed before open,
 * which compares the handle and name stored there, and writes are refused until an open succeeds.
 */
#include "Sim/SimClient.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "SessTranspLayer/StlPacket.h"
#include "VMware/Shared/Constants.h"

namespace Sim
{
    namespace
    {
        // Both handles are opaque marks: they are passed to the plug-in and compared when they
        // come back, and nothing here dereferences them.
        constexpr std::uint32_t c_simInitHandleValue = 0x51A1;
        constexpr std::uint32_t c_simOpenHandle = 0x5C;
        // The limit holds in both directions: DoWrite refuses a longer write, and DeliveryLoop
        // reports a longer hosted message as undelivered.
        constexpr std::size_t c_simMaxMessage = VMware::Shared::Constants::c_defaultBufferLength;
        // Every write the plug-in makes stays pending for at most this long (when not completed
        // inside the call).
        constexpr int c_simMaxCompletionDelayMs = 12;
    }  // namespace

    // The first call builds the object and so starts its two threads. Initialisation of a
    // function's static runs once even when several threads race to it, so they all get the same
    // object.
    SimClient& SimClient::Instance()
    {
        // Never destroyed: plug-in threads may call the table's functions until the process ends.
        static SimClient* instance = new SimClient;
        return *instance;
    }

    SimClient::SimClient() : m_random(1)
    {
        // Both threads start in the constructor's body, when every member already has its initial
        // value, because the loops lock m_mutex and read the queues straight away.
        m_completer = std::thread([this]() { CompletionLoop(); });
        m_deliverer = std::thread([this]() { DeliveryLoop(); });
    }

    // One generator serves the inside-or-later choice, the completion delays and the chunk sizes.
    // The same seed therefore repeats the sequence of numbers, but which decision gets which
    // number still depends on how the threads interleave.
    void SimClient::Seed(std::uint32_t seed)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_random.seed(seed);
    }

    libVMware::CHANNEL_ENTRY_POINTS SimClient::Table() const
    {
        return {static_cast<libVMware::VCUINT>(libVMware::CHANNEL_ENTRY_POINTS_SIZE), 1, &Init, &Open, &Close, &Write};
    }

    libVMware::CHANNEL_ENTRY_POINTS_EX SimClient::TableEx() const
    {
        return {static_cast<libVMware::VCUINT>(libVMware::CHANNEL_ENTRY_POINTS_SIZE), 1, &InitEx, &OpenEx, &CloseEx,
                &WriteEx};
    }

    // Copies the callbacks under the lock and calls them after releasing it, on the caller's
    // thread. A disconnect goes in steps: new writes are refused, the hosted side is told, the
    // channel is marked closed, and only then does the plug-in hear of it.
    void SimClient::Connection(std::uint32_t event, const std::string& data)
    {
        libVMware::PCHANNEL_INIT_EVENT_FN fn;
        libVMware::PCHANNEL_INIT_EVENT_EX_FN fnEx;
        void* handle;
        void* userParam;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fn = m_initFn;
            fnEx = m_initFnEx;
            handle = m_initHandle;
            userParam = m_userParam;
            if (event == libVMware::CHANNEL_EVENT_DISCONNECTED)
            {
                // Set before the hosted side is told, so that a write arriving from here on is
                // refused instead of following the close.
                m_refuseWrites = true;
            }
        }
        if (event == libVMware::CHANNEL_EVENT_DISCONNECTED)
        {
            // The hosted side hears of the close behind every write the client took, and before
            // the client refuses its sends: what the client took from the plug-in reaches it.
            OpenFn openSink;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                openSink = m_openSink;
            }
            if (openSink)
            {
                openSink(false);
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            // Until this point DeliveryLoop still hands queued messages to the plug-in. From here
            // on it reports the ones it takes up as undelivered.
            m_open = false;
        }
        // The name is handed over without its terminating zero: the plug-in must stay within the
        // length.
        std::vector<char> bytes(data.begin(), data.end());
        // An event without data passes null and length 0. The explicit test is needed because
        // data() of an empty vector need not return null.
        void* p = bytes.empty() ? nullptr : bytes.data();
        const auto length = static_cast<std::uint32_t>(bytes.size());
        const char* what = event == libVMware::CHANNEL_EVENT_DISCONNECTED ? "DISCONNECTED" : "a connection event";
        Timed(what, [&]() {
            if (fn != nullptr)
            {
                fn(handle, event, p, length);
            }
            if (fnEx != nullptr)
            {
                fnEx(userParam, handle, event, p, length);
            }
        });
    }

    // Runs the call first and takes the mutex only to record the result, so the caller must not
    // hold it: std::mutex cannot be locked twice by one thread. Times are cut to whole
    // milliseconds and compared strictly. With a bound of 1000, calls of 40, 1000 and 1001 ms
    // leave 1001 as the longest and count one slow call.
    template <typename Call>
    void SimClient::Timed(const char* what, Call&& call)
    {
        const auto start = std::chrono::steady_clock::now();
        call();
        const std::int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ms > m_counters.m_longestCallMs)
        {
            m_counters.m_longestCallMs = ms;
            m_counters.m_longestCall = what;
        }
        if (ms > c_slowCallMs)
        {
            ++m_counters.m_slowCalls;
        }
    }

    void SimClient::SetHostedSink(SinkFn sink, OpenFn open)
    {
        bool isOpen;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sink = std::move(sink);
            m_openSink = std::move(open);
            isOpen = m_open;
        }
        // The plug-in may have opened the channel before a hosted side was attached, and DoOpen
        // then had no callback to tell. This makes up for that missed event.
        if (isOpen && m_openSink)
        {
            m_openSink(true);
        }
    }

    // Writes are still accepted afterwards: DoWrite finds no sink, adds nothing to the backlog and
    // completes them as usual. The notification matters because CompletionLoop may be waiting on a
    // backlog that has just become zero.
    void SimClient::ClearHostedSink()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sink = nullptr;
            m_openSink = nullptr;
            // Nobody takes what was given to the sink any more.
            m_hostedBacklog = 0;
        }
        m_cond.notify_all();
    }

    void SimClient::HostedTook(std::size_t bytes)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The subtraction is clamped because a report can arrive after ClearHostedSink has
            // reset the backlog, and an unsigned value below zero would wrap to a huge one and
            // stop completions. With a backlog of 300,000 and the bound of 262,144, completions
            // resume once 37,856 bytes have been taken.
            m_hostedBacklog -= std::min(bytes, m_hostedBacklog);
        }
        m_cond.notify_all();
    }

    // Returns at once; done runs later on the delivery thread with the mutex released. Messages go
    // out in the order queued. One taken up while the channel is closed is not kept for later but
    // reported with false, and one still queued when Stop ends the loop gets no call of done.
    void SimClient::DeliverToPlugin(const std::string& message, DeliveredFn done)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outgoing.push_back(Outgoing{message, std::move(done)});
        }
        m_cond.notify_all();
    }

    void SimClient::CompleteWhenSent()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hostedBacklogBound = c_simSendBufferBytes;
        }
        // An atomic outside the mutex, because DoWrite reads it before it takes the lock. The
        // notification below lets CompletionLoop test its backlog against the raised bound.
        m_sendInsideWrite = true;
        m_cond.notify_all();
    }

    // Affects later writes only: those already in m_pending still complete through CompletionLoop
    // or CancelPending.
    void SimClient::CompleteInside()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_completeInside = true;
    }

    // m_stallMs is also the switch: 0 means no stall is waiting, and DoWrite sets it back to 0
    // when the stall is used. A second call before that replaces the first. If atWrite has already
    // passed, the next write that starts a frame is the one stalled.
    void SimClient::StallOneWrite(std::uint64_t atWrite, int ms)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stallAtWrite = atWrite;
        m_stallMs = ms;
    }

    // This also freezes writes that were already sent but not yet completed, because
    // CompletionLoop takes nothing from the queue while m_hold is set. They wait for
    // CancelPending, which completes them. No notification is needed, as the loop tests the flag
    // each time it wakes.
    void SimClient::HoldCompletions()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = true;
    }

    std::size_t SimClient::CancelPending()
    {
        std::deque<PendingWrite> pending;
        std::size_t cancelled = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_refuseWrites = true;
            // Taking the whole queue in one step, under the lock that also sets m_refuseWrites,
            // means CompletionLoop cannot report the same write a second time and no new write can
            // slip in behind. With five pending writes of which three were sent, three events say
            // complete, two say cancelled, and 2 is returned.
            pending.swap(m_pending);
            for (const PendingWrite& w : pending)
            {
                cancelled += w.m_sent ? 0 : 1;
            }
            m_counters.m_cancelled += cancelled;
            m_counters.m_completedLater += pending.size() - cancelled;
        }
        // What went to the hosted side already is complete: a client cancels only what it has
        // not sent.
        for (const PendingWrite& w : pending)
        {
            ChannelEvent(w.m_sent ? libVMware::CHANNEL_EVENT_WRITE_COMPLETE : libVMware::CHANNEL_EVENT_WRITE_CANCELLED,
                         w.m_userData, 0, 0, 0);
        }
        return cancelled;
    }

    bool SimClient::ChannelOpen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_open;
    }

    // A write whose completion event is running has already left the queue and is not counted.
    std::size_t SimClient::PendingCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pending.size();
    }

    std::size_t SimClient::HeldCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<std::size_t>(std::count_if(m_pending.begin(), m_pending.end(),
                                                      [](const PendingWrite& w) { return !w.m_sent; }));
    }

    // The message being delivered has already left the queue, so 0 does not mean that the last
    // message's done callback has run.
    std::size_t SimClient::OutgoingCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_outgoing.size();
    }

    SimClientCounters SimClient::Counters() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counters;
    }

    // Must not be called from a plug-in callback running on either of the two threads, since a
    // thread cannot join itself. A call into the plug-in that is under way finishes before the
    // join returns.
    void SimClient::Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
            {
                return;
            }
            m_stop = true;
            m_sink = nullptr;
            m_openSink = nullptr;
        }
        // Sent after the flag was set under the mutex, so neither loop can miss it between testing
        // m_stop and starting to wait. The joins need the mutex free, because each loop takes it
        // again before it ends.
        m_cond.notify_all();
        if (m_completer.joinable())
        {
            m_completer.join();
        }
        if (m_deliverer.joinable())
        {
            m_deliverer.join();
        }
    }

    // ---- the table's functions

    std::uint32_t SimClient::Init(void** ppInitHandle, libVMware::CHANNEL_DEF* def, std::int32_t count,
                                  std::uint32_t version, libVMware::PCHANNEL_INIT_EVENT_FN fn)
    {
        SimClient& self = Instance();
        if (ppInitHandle == nullptr || fn == nullptr)
        {
            // Each check that refuses a call has a number of its own, 1 to 5 across these
            // functions, so the return value tells which one it was.
            return 1;
        }
        const std::uint32_t rc = self.DoInit(def, count, version);
        if (rc == libVMware::CHANNEL_RC_OK)
        {
            // DoInit has released the mutex by now, which is why it can be locked here again. The
            // handle and callback are stored only after an accepted registration, so a refused one
            // leaves the earlier ones in place.
            std::lock_guard<std::mutex> lock(self.m_mutex);
            self.m_initHandle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(c_simInitHandleValue));
            *ppInitHandle = self.m_initHandle;
            self.m_initFn = fn;
        }
        return rc;
    }

    std::uint32_t SimClient::InitEx(void* userParam, void* /*clientContext*/, void* initHandle,
                                    libVMware::CHANNEL_DEF* def, std::int32_t count, std::uint32_t version,
                                    libVMware::PCHANNEL_INIT_EVENT_EX_FN fn)
    {
        SimClient& self = Instance();
        // The extended form issues no handle: the caller must bring the one from ExInitHandle,
        // which is the address of a member of this object.
        if (initHandle != self.ExInitHandle() || fn == nullptr)
        {
            return 2;
        }
        const std::uint32_t rc = self.DoInit(def, count, version);
        if (rc == libVMware::CHANNEL_RC_OK)
        {
            std::lock_guard<std::mutex> lock(self.m_mutex);
            self.m_initHandle = initHandle;
            self.m_userParam = userParam;
            self.m_initFnEx = fn;
        }
        return rc;
    }

    // Shared by both forms. The call is counted even when it is refused, while name, options and
    // version describe the last accepted registration. The name kept here is the one DoOpen later
    // requires.
    std::uint32_t SimClient::DoInit(const libVMware::CHANNEL_DEF* def, std::int32_t count, std::uint32_t version)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counters.m_initCalls;
        if (def == nullptr || count != 1)
        {
            return 3;
        }
        // The name field holds at most 8 characters; no terminating zero is required there.
        m_counters.m_channelName.assign(def->name, ::strnlen(def->name, sizeof def->name));
        m_counters.m_channelOptions = def->options;
        m_counters.m_version = version;
        return libVMware::CHANNEL_RC_OK;
    }

    std::uint32_t SimClient::Open(void* initHandle, std::uint32_t* openHandle, char* name,
                                  libVMware::PCHANNEL_OPEN_EVENT_FN fn)
    {
        SimClient& self = Instance();
        const std::uint32_t rc = self.DoOpen(initHandle, openHandle, name);
        if (rc == libVMware::CHANNEL_RC_OK)
        {
            std::lock_guard<std::mutex> lock(self.m_mutex);
            self.m_openFn = fn;
        }
        return rc;
    }

    std::uint32_t SimClient::OpenEx(void* initHandle, std::uint32_t* openHandle, char* name,
                                    libVMware::PCHANNEL_OPEN_EVENT_EX_FN fn)
    {
        SimClient& self = Instance();
        const std::uint32_t rc = self.DoOpen(initHandle, openHandle, name);
        if (rc == libVMware::CHANNEL_RC_OK)
        {
            std::lock_guard<std::mutex> lock(self.m_mutex);
            self.m_openFnEx = fn;
        }
        return rc;
    }

    // The channel name is compared over at most 8 characters, so "ABCDEFGHIJ" is read as
    // "ABCDEFGH". A refused open changes nothing but the call counter.
    std::uint32_t SimClient::DoOpen(void* initHandle, std::uint32_t* openHandle, const char* name)
    {
        OpenFn openSink;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counters.m_openCalls;
            if (initHandle != m_initHandle || openHandle == nullptr || name == nullptr ||
                std::string(name, ::strnlen(name, 8)) != m_counters.m_channelName)
            {
                return 4;
            }
            *openHandle = c_simOpenHandle;
            m_openHandle = c_simOpenHandle;
            m_open = true;
            // A disconnect or CancelPending left this set; without clearing it, a channel opened
            // again would refuse every write.
            m_refuseWrites = false;
            openSink = m_openSink;
        }
        if (openSink)
        {
            openSink(true);
        }
        return libVMware::CHANNEL_RC_OK;
    }

    // Only counts the call. m_open and the handle stay as they are, and the channel ends with the
    // disconnect event in Connection.
    std::uint32_t SimClient::Close(std::uint32_t)
    {
        std::lock_guard<std::mutex> lock(Instance().m_mutex);
        ++Instance().m_counters.m_closeCalls;
        return libVMware::CHANNEL_RC_OK;
    }

    std::uint32_t SimClient::CloseEx(void*, std::uint32_t openHandle)
    {
        return Close(openHandle);
    }

    std::uint32_t SimClient::Write(std::uint32_t openHandle, void* data, std::uint32_t length, void* userData)
    {
        SimClient& self = Instance();
        return self.DoWrite(self.m_initHandle, openHandle, data, length, userData);
    }

    std::uint32_t SimClient::WriteEx(void* initHandle, std::uint32_t openHandle, void* data, std::uint32_t length,
                                     void* userData)
    {
        return Instance().DoWrite(initHandle, openHandle, data, length, userData);
    }

    // Makes all its decisions in one locked section, then stalls, hands over the bytes and reports
    // with the mutex released. A return of OK means that one completion or cancellation is to
    // follow for userData; a refused write gets no event.
    std::uint32_t SimClient::DoWrite(void* initHandle, std::uint32_t openHandle, const void* data,
                                     std::uint32_t length, void* userData)
    {
        // Spent before the lock is taken, so that the busy wait holds up neither the two loops nor
        // writes from other threads.
        if (m_sendInsideWrite.load())
        {
            // The send keeps the caller's thread busy, as a real client's does.
            const auto sent = std::chrono::steady_clock::now() + std::chrono::microseconds(c_simSendCostUs);
            while (std::chrono::steady_clock::now() < sent)
            {
            }
        }
        SinkFn sink;
        bool inside = false;
        int stallMs = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (initHandle != m_initHandle || openHandle != m_openHandle || !m_open || m_refuseWrites ||
                data == nullptr || length == 0 || length > c_simMaxMessage)
            {
                ++m_counters.m_refusedWrites;
                return 5;
            }
            ++m_counters.m_writes;
            m_counters.m_writeBytes += length;
            // At the start of a session frame (its signature, big-endian on the wire), so that the
            // hosted side holds no unfinished frame meanwhile: its session gives one up after 1.2 s.
            const auto* const bytes = static_cast<const unsigned char*>(data);
            // m_writes already includes this write, so the first accepted one is number 1. The
            // length test keeps the four byte reads inside the buffer, and the bytes are widened
            // to unsigned because shifting a promoted int by 24 could reach its sign bit.
            if (m_stallMs > 0 && m_counters.m_writes >= m_stallAtWrite && data != nullptr && length >= 4 &&
                (std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
                 bytes[3]) == SessTranspLayer::StlPacket::c_signature)
            {
                stallMs = m_stallMs;
                m_stallMs = 0;
                ++m_counters.m_stalledWrites;
            }
            // A client that holds its completions has stopped taking data: the bytes stay with it.
            sink = m_hold ? SinkFn() : m_sink;
            if (sink)
            {
                // Counted before the sink is called, so that a HostedTook made from within the
                // sink finds these bytes to subtract.
                m_hostedBacklog += length;
                m_counters.m_mostHostedBacklog = std::max<std::uint64_t>(m_counters.m_mostHostedBacklog, m_hostedBacklog);
            }
            // The backlog already includes this write: at 261,000 bytes, a write of 1,600 makes
            // 262,600, which is over the bound of 262,144, so it is queued. Otherwise the draw is
            // 0 to 99 and must be below the percentage, so 30 lets through the values 0 to 29. No
            // number is drawn when an earlier condition settles the matter.
            inside = m_completeInside || (!m_hold && m_hostedBacklog <= m_hostedBacklogBound &&
                                          static_cast<int>(m_random() % 100) < m_insidePercent.load());
            if (!inside)
            {
                // The modulus is one more than the longest delay, which gives 0 to 12 ms with both
                // ends possible.
                const int delayMs = static_cast<int>(m_random() % (c_simMaxCompletionDelayMs + 1));
                m_pending.push_back(PendingWrite{openHandle, userData,
                                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs),
                                                 !m_hold});
            }
            else
            {
                ++m_counters.m_completedInside;
            }
        }
        if (stallMs > 0)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        }
        // The bytes go to the hosted side before the plug-in may reuse its buffer.
        if (sink)
        {
            sink(std::string(static_cast<const char*>(data), length));
        }
        if (inside)
        {
            // The plug-in gets this event on its own writing thread, before the write call has
            // returned its result.
            ChannelEvent(libVMware::CHANNEL_EVENT_WRITE_COMPLETE, userData, 0, 0, 0);
        }
        else
        {
            m_cond.notify_all();
        }
        return libVMware::CHANNEL_RC_OK;
    }

    // The single way to the plug-in's open callback. For a write result, data is the userData
    // given with that write; for received data it points to the chunk. Callers must not hold
    // m_mutex, which is locked here and again in Timed.
    void SimClient::ChannelEvent(std::uint32_t event, void* data, std::uint32_t length, std::uint32_t total,
                                 std::uint32_t flags)
    {
        libVMware::PCHANNEL_OPEN_EVENT_FN fn;
        libVMware::PCHANNEL_OPEN_EVENT_EX_FN fnEx;
        void* userParam;
        std::uint32_t handle;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fn = m_openFn;
            fnEx = m_openFnEx;
            userParam = m_userParam;
            handle = m_openHandle;
        }
        const char* what = event == libVMware::CHANNEL_EVENT_DATA_RECEIVED ? "channel data" : "a write result";
        Timed(what, [&]() {
            if (fn != nullptr)
            {
                fn(handle, event, data, length, total, flags);
            }
            if (fnEx != nullptr)
            {
                fnEx(userParam, handle, event, data, length, total, flags);
            }
        });
    }

    void SimClient::CompletionLoop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop)
        {
            // Each of these conditions is tested again after every wake-up, so a spurious or
            // unrelated notification does no harm. HostedTook, a new pending write and a raised
            // bound all notify.
            if (m_pending.empty() || m_hold || m_hostedBacklog > m_hostedBacklogBound)
            {
                m_cond.wait(lock);
                continue;
            }
            // Only the front is looked at, which keeps completions in the order of the writes. A
            // write due in 2 ms that stands behind one due in 10 ms waits for the full 10.
            const auto due = m_pending.front().m_due;
            if (std::chrono::steady_clock::now() < due)
            {
                m_cond.wait_until(lock, due);
                continue;
            }
            const PendingWrite w = m_pending.front();
            // Removed before the mutex is released, so that a CancelPending running meanwhile
            // cannot report this write too. The event itself needs the mutex free, since the
            // plug-in may write again from inside it.
            m_pending.pop_front();
            ++m_counters.m_completedLater;
            lock.unlock();
            ChannelEvent(libVMware::CHANNEL_EVENT_WRITE_COMPLETE, w.m_userData, 0, 0, 0);
            lock.lock();
        }
    }

    std::vector<std::size_t> SimClient::ChunkSizes(std::size_t total)
    {
        // Called under the mutex. One chunk a third of the time, else pieces of random sizes.
        std::vector<std::size_t> sizes;
        if (total <= 1 || m_random() % 3 == 0)
        {
            sizes.push_back(total);
            return sizes;
        }
        std::size_t left = total;
        while (left > 0)
        {
            // No piece is longer than half the message plus one byte, and the sizes add up to
            // total. For 10 bytes the limit is 6: a first piece of 4 leaves 6, and a draw of 6
            // then ends the list as 4, 6.
            const std::size_t most = std::max<std::size_t>(1, std::min<std::size_t>(left, total / 2 + 1));
            const std::size_t size = 1 + m_random() % most;
            sizes.push_back(std::min(size, left));
            left -= sizes.back();
        }
        return sizes;
    }

    void SimClient::DeliveryLoop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop)
        {
            if (m_outgoing.empty())
            {
                m_cond.wait(lock);
                continue;
            }
            Outgoing out = std::move(m_outgoing.front());
            m_outgoing.pop_front();
            // Decided once per message: if the channel closes while chunks are going out, the
            // remaining ones still follow and done still gets true. An empty or overlong message
            // counts as not open, gets no sizes, and so skips the chunk loop and ends in
            // done(false).
            const bool open = m_open && !out.m_message.empty() && out.m_message.size() <= c_simMaxMessage;
            const std::vector<std::size_t> sizes = open ? ChunkSizes(out.m_message.size()) : std::vector<std::size_t>();
            if (open)
            {
                ++m_counters.m_messagesOut;
                m_counters.m_bytesOut += out.m_message.size();
                m_counters.m_biggestMessageOut =
                    std::max<std::uint64_t>(m_counters.m_biggestMessageOut, out.m_message.size());
                m_counters.m_chunksOut += sizes.size();
                for (const std::size_t s : sizes)
                {
                    m_counters.m_biggestChunk = std::max<std::uint64_t>(m_counters.m_biggestChunk, s);
                    // Zero can stand for "no chunk yet" because ChunkSizes gives no empty piece
                    // for a message that has bytes.
                    m_counters.m_smallestChunk = m_counters.m_smallestChunk == 0
                                                     ? s
                                                     : std::min<std::uint64_t>(m_counters.m_smallestChunk, s);
                }
            }
            lock.unlock();
            std::size_t offset = 0;
            const auto total = static_cast<std::uint32_t>(out.m_message.size());
            for (std::size_t i = 0; i < sizes.size(); ++i)
            {
                // Every chunk carries the length of the whole message, and the flags mark its
                // ends. Sizes 4 and 6 give offset 0 with the first flag, then offset 4 with the
                // last flag, both with total 10. A single chunk carries both flags.
                std::uint32_t flags = 0;
                if (i == 0)
                {
                    flags |= libVMware::CHANNEL_FLAG_FIRST;
                }
                if (i + 1 == sizes.size())
                {
                    flags |= libVMware::CHANNEL_FLAG_LAST;
                }
                // Each chunk in a buffer of its own: the plug-in must copy what it keeps.
                std::vector<char> chunk(out.m_message.begin() + static_cast<std::ptrdiff_t>(offset),
                                        out.m_message.begin() + static_cast<std::ptrdiff_t>(offset + sizes[i]));
                ChannelEvent(libVMware::CHANNEL_EVENT_DATA_RECEIVED, chunk.data(), static_cast<std::uint32_t>(chunk.size()),
                             total, flags);
                offset += sizes[i];
            }
            if (out.m_done)
            {
                // Called after the plug-in has returned from the last chunk, and with the mutex
                // released, so the callback may queue the next message through DeliverToPlugin.
                out.m_done(open);
            }
            lock.lock();
        }
    }
}  // namespace Sim
