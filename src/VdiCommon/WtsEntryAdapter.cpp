/*
 * Passes calls between the plug-in and the function table the client handed over, in both
 * directions. Outgoing calls choose the plain or the extended function by the index of m_entry and
 * return the client's own code, except for a write too long to pass on. Incoming events enter
 * through static functions, which have no object of their own: they count themselves as running,
 * look at the closed flag, load m_inst and only then call the stored function object. The state
 * shared between threads is atomic: the adapter pointer, the two "function stored" flags, the
 * running count and the closed flag. An adapter has to be constructed before the client is given
 * the callbacks, and InitChannel has to deliver the init handle before OpenChannel can use it.
 */
#include "VdiCommon/WtsEntryAdapter.h"

#include <algorithm>

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "OxLogV2/LogTag.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/OutsideCall.h"
#include "Utils/SteadyMs.h"
#include "VMware/Shared/ArrCopy.h"

namespace VdiCommon
{
    namespace WtsEntryAdapterDetail
    {
        constexpr std::int32_t c_channelCount = 1;
        constexpr std::uint32_t c_versionRequested = 1;
        // The code WriteToChannel gives for a length the client's 32-bit field cannot carry.
        constexpr std::uint32_t c_lengthTooLarge = 0xFFFFFFFFu;

        libVMware::CHANNEL_DEF MakeChannelDef(std::string_view name)
        {
            libVMware::CHANNEL_DEF def;
            // Fields other than the name reach the client as zero instead of leftover stack bytes.
            std::memset(&def, 0, sizeof(def));
            VMware::Shared::ArrCopy(name, def.name);
            return def;
        }

        // The reference points into the given entry and lives no longer than it. The index is
        // tested first because boost::get throws when asked for the type the variant does not
        // hold.
        const libVMware::VCUINT& CbSize(const WtsEntry& entry)
        {
            return entry.which() == 0 ? boost::get<WtsChannelEntry>(entry).m_entry.cbSize
                                      : boost::get<WtsChannelEntryEx>(entry).m_entry.cbSize;
        }

        // The client's callbacks now running in the plug-in, on all threads and on this one, and
        // whether they are closed for the process's end. Atomics only: CloseCallbacks may run in a
        // signal handler on a thread that was inside a callback.
        std::atomic<int> g_callbacksRunning{0};
        // Goes from false to true in CloseCallbacks, and no code here sets it back, so the closing
        // also holds for an adapter made later.
        std::atomic<bool> g_callbacksClosed{false};
        // This thread's share of g_callbacksRunning. It is a count and not a flag because a
        // callback can be entered again on the same thread while an outer one is still running.
        thread_local int t_callbacksRunning = 0;

        // Around one callback: counted first, then the closing looked at, so that a callback that
        // CloseCallbacks does not wait for never goes further.
        class CallbackScope
        {
        public:
            CallbackScope()
            {
                // Count first, flag second, while CloseCallbacks sets the flag first and reads the
                // count second. With sequentially consistent operations at least one side sees the
                // other: either this scope finds the flag set, or CloseCallbacks finds this
                // callback counted. Swapping the steps on either side, or weakening the ordering,
                // would let both miss.
                g_callbacksRunning.fetch_add(1);
                ++t_callbacksRunning;
                m_open = !g_callbacksClosed.load();
            }
            ~CallbackScope()
            {
                // Undone in the reverse order of the constructor, so that the total is at no
                // moment below this thread's own share.
                --t_callbacksRunning;
                g_callbacksRunning.fetch_sub(1);
            }
            CallbackScope(const CallbackScope&) = delete;
            CallbackScope& operator=(const CallbackScope&) = delete;

            // The answer is fixed at construction: a callback let in before the closing runs to
            // its end, and CloseCallbacks waits for it.
            bool Open() const { return m_open; }

        private:
            bool m_open = false;
        };
    }  // namespace WtsEntryAdapterDetail

    bool WtsEntryAdapter::CloseCallbacks(int boundMs)
    {
        using namespace WtsEntryAdapterDetail;
        g_callbacksClosed.store(true);
        // A callback of this thread's, interrupted, may hold what the others wait for (a lock it
        // took): they get a moment to return, not the whole bound. The answer is false all the same.
        constexpr int c_besideInterruptedMs = 200;
        // With boundMs 1000 the wait is 1000 ms from outside a callback and 200 ms from inside
        // one; with boundMs 50 it is 50 ms in both cases.
        const std::int64_t until =
            Utils::SteadyNowMs() + (t_callbacksRunning > 0 ? std::min(boundMs, c_besideInterruptedMs) : boundMs);
        // Waits for the other threads only, since this thread's own callbacks cannot return while
        // it stands here. With 3 running in total and 1 of them on this thread, the loop goes on
        // until the total has fallen to 1.
        while (g_callbacksRunning.load() != t_callbacksRunning)
        {
            // Tested after the count, so a bound of 0 still gets one look and can succeed when
            // nothing is running.
            if (Utils::SteadyNowMs() >= until)
            {
                return false;
            }
            // Polling needs no lock or condition variable, which a signal handler could not use
            // here: the interrupted code may hold the very lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return t_callbacksRunning == 0;
    }

    // Does not own the adapter. The constructor sets it and Unpublish clears it.
    std::atomic<WtsEntryAdapter*> WtsEntryAdapter::m_inst{nullptr};

    // The function pointers are copied by value, so the client's table itself is not needed after
    // the return. The table must not be null and must be readable for the whole copied size.
    WtsChannelEntry MakeWtsChannelEntry(const libVMware::CHANNEL_ENTRY_POINTS* table)
    {
        WtsChannelEntry entry;
        std::memcpy(&entry.m_entry, table, libVMware::CHANNEL_ENTRY_POINTS_SIZE);
        return entry;
    }

    // The same size is copied as for the plain table. The handle is kept as a bare pointer and is
    // not owned.
    WtsChannelEntryEx MakeWtsChannelEntryEx(const libVMware::_CHANNEL_ENTRY_POINTS_EX* table, void* initHandle)
    {
        WtsChannelEntryEx entry;
        std::memcpy(&entry.m_entry, table, libVMware::CHANNEL_ENTRY_POINTS_SIZE);
        entry.m_initHandle = initHandle;
        return entry;
    }

    WtsEntryAdapter::WtsEntryAdapter(const WtsEntry& entry) : m_log(OxLogV2::RootNode(), "WtsAdapter"), m_entry(entry)
    {
        WtsEntryAdapter* expected = nullptr;
        // Checks and publishes in one atomic step, so two adapters made at once cannot both
        // succeed. The members are already initialised by then: an event that finds the adapter
        // now sees its flags false and is dropped.
        RUV_ASSERT_MSG(m_inst.compare_exchange_strong(expected, this), "m_inst == nullptr");
        m_log.Add(OxLogV2::g_info,
                  m_entry.which() == 0 ? "PCHANNEL_ENTRY_POINTS sz '{}' vs '{}' passed"
                                       : "PCHANNEL_ENTRY_POINTS_EX sz '{}' vs '{}' passed",
                  libVMware::CHANNEL_ENTRY_POINTS_SIZE, WtsEntryAdapterDetail::CbSize(m_entry));
    }

    // The pointer is cleared before the members are destroyed, so an event that loads it
    // afterwards finds null.
    WtsEntryAdapter::~WtsEntryAdapter() { Unpublish(); }

    void WtsEntryAdapter::Unpublish()
    {
        WtsEntryAdapter* self = this;
        // Clears the pointer only while it still names this adapter. If A is unpublished, B is
        // made and A is destroyed later, the exchange in A's destructor fails and B stays
        // published. A repeated call is harmless for the same reason.
        m_inst.compare_exchange_strong(self, nullptr);
    }

    WtsEntryAdapter& WtsEntryAdapter::Inst()
    {
        // Loaded once, so that the pointer checked is the pointer returned.
        WtsEntryAdapter* inst = m_inst.load();
        RUV_ASSERT_MSG(inst != nullptr, "IsInstInit()");
        return *inst;
    }

    bool WtsEntryAdapter::IsInstInit()
    {
        return m_inst.load() != nullptr;
    }

    std::pair<std::uint32_t, void*> WtsEntryAdapter::InitChannel(std::string_view name, const ConnectionFn& callback)
    {
        // The callback stays stored even when the client refuses the registration below: a second
        // attempt with another callback still delivers to the first one.
        if (!m_connectionFnSet.load())
        {
            m_connectionFn = callback;
            m_connectionFnSet.store(true);
        }
        libVMware::CHANNEL_DEF def = WtsEntryAdapterDetail::MakeChannelDef(name);
        if (m_entry.which() == 0)
        {
            const libVMware::CHANNEL_ENTRY_POINTS& table = boost::get<WtsChannelEntry>(m_entry).m_entry;
            void* initHandle = nullptr;
            const std::uint32_t rc =
                table.pVirtualChannelInit(&initHandle, &def, WtsEntryAdapterDetail::c_channelCount,
                                          WtsEntryAdapterDetail::c_versionRequested, &ConnectionEventProc);
            return {rc, initHandle};
        }
        const WtsChannelEntryEx& ex = boost::get<WtsChannelEntryEx>(m_entry);
        // No user parameter is given to the client, because the callbacks find the adapter through
        // m_inst.
        const std::uint32_t rc = ex.m_entry.pVirtualChannelInitEx(nullptr, nullptr, ex.m_initHandle, &def,
                                                                  WtsEntryAdapterDetail::c_channelCount,
                                                                  WtsEntryAdapterDetail::c_versionRequested,
                                                                  &ConnectionEventProcEx);
        return {rc, ex.m_initHandle};
    }

    std::pair<std::uint32_t, std::uint32_t> WtsEntryAdapter::OpenChannel(void* initHandle, std::string_view name,
                                                                         const ChannelFn& callback)
    {
        if (!m_channelFnSet.load())
        {
            m_channelFn = callback;
            m_channelFnSet.store(true);
        }
        // Only the name of this record is used. Building it the same way as in InitChannel gives
        // the client the same name bytes for opening as for registering.
        libVMware::CHANNEL_DEF def = WtsEntryAdapterDetail::MakeChannelDef(name);
        std::uint32_t openHandle = 0;
        std::uint32_t rc = 0;
        if (m_entry.which() == 0)
        {
            rc = boost::get<WtsChannelEntry>(m_entry).m_entry.pVirtualChannelOpen(initHandle, &openHandle, def.name,
                                                                                  &ChannelEventProc);
        }
        else
        {
            rc = boost::get<WtsChannelEntryEx>(m_entry).m_entry.pVirtualChannelOpenEx(initHandle, &openHandle,
                                                                                      def.name, &ChannelEventProcEx);
        }
        return {rc, openHandle};
    }

    std::uint32_t WtsEntryAdapter::WriteToChannel(void* initHandle, std::uint32_t openHandle, const void* data,
                                                  std::uint64_t length)
    {
        // 4294967295 still passes; 4294967296 would become 0 in the cast below and go out as an
        // empty write.
        if (length > std::numeric_limits<std::uint32_t>::max())
        {
            return WtsEntryAdapterDetail::c_lengthTooLarge;
        }
        // The client takes the data as a plain pointer; it only reads it.
        void* p = const_cast<void*>(data);
        const auto size = static_cast<std::uint32_t>(length);
        // However long the client keeps this thread, it is the client's time (a link this thread
        // serves stays alive meanwhile, ShmLinkWaiters.h).
        const Utils::OutsideCall inClient;
        // The client may return before it has finished with the data, so the buffer must stay
        // valid and unchanged until the write-complete or write-cancelled event. The init handle
        // matters only for the extended table.
        const std::uint32_t rc =
            m_entry.which() == 0
                ? boost::get<WtsChannelEntry>(m_entry).m_entry.pVirtualChannelWrite(openHandle, p, size, p)
                : boost::get<WtsChannelEntryEx>(m_entry).m_entry.pVirtualChannelWriteEx(initHandle, openHandle, p,
                                                                                        size, p);
        if (Utils::OutsideCall::ProcessEnding())
        {
            // The client let this thread go while the process ends: what it would run into next
            // (this adapter among it) may be gone already.
            inClient.ParkUntilTheProcessEnds();
        }
        return rc;
    }

    void WtsEntryAdapter::ForwardConnection(void* pInitHandle, std::uint32_t event, void* pData,
                                            std::uint32_t dataLength)
    {
        // Lives until the stored function has returned, so the wait in CloseCallbacks covers the
        // plug-in's own handling of the event too.
        const WtsEntryAdapterDetail::CallbackScope scope;
        if (!scope.Open())
        {
            return;
        }
        WtsEntryAdapter* inst = m_inst.load();
        // The flag is read before the function object, which may still be in the middle of its
        // assignment while the flag is false.
        if (inst == nullptr || !inst->m_connectionFnSet.load())
        {
            return;
        }
        inst->m_connectionFn(pInitHandle, event, pData, dataLength);
    }

    void WtsEntryAdapter::ForwardChannel(std::uint32_t openHandle, std::uint32_t event, void* pData,
                                         std::uint32_t dataLength, std::uint32_t totalLength, std::uint32_t dataFlags)
    {
        const WtsEntryAdapterDetail::CallbackScope scope;
        if (!scope.Open())
        {
            return;
        }
        // Loaded once for the whole event: an Unpublish between the test and the call cannot turn
        // the pointer used here into null.
        WtsEntryAdapter* inst = m_inst.load();
        if (inst == nullptr || !inst->m_channelFnSet.load())
        {
            return;
        }
        inst->m_channelFn(openHandle, event, pData, dataLength, totalLength, dataFlags);
    }

    void WtsEntryAdapter::ConnectionEventProc(void* pInitHandle, std::uint32_t event, void* pData,
                                              std::uint32_t dataLength)
    {
        ForwardConnection(pInitHandle, event, pData, dataLength);
    }

    // The user parameter is ignored, since InitChannel passes null for it; the rest matches the
    // plain form, so both meet in ForwardConnection.
    void WtsEntryAdapter::ConnectionEventProcEx(void* /*lpUserParam*/, void* pInitHandle, std::uint32_t event,
                                                void* pData, std::uint32_t dataLength)
    {
        ForwardConnection(pInitHandle, event, pData, dataLength);
    }

    void WtsEntryAdapter::ChannelEventProc(std::uint32_t openHandle, std::uint32_t event, void* pData,
                                           std::uint32_t dataLength, std::uint32_t totalLength,
                                           std::uint32_t dataFlags)
    {
        ForwardChannel(openHandle, event, pData, dataLength, totalLength, dataFlags);
    }

    void WtsEntryAdapter::ChannelEventProcEx(void* /*lpUserParam*/, std::uint32_t openHandle, std::uint32_t event,
                                             void* pData, std::uint32_t dataLength, std::uint32_t totalLength,
                                             std::uint32_t dataFlags)
    {
        ForwardChannel(openHandle, event, pData, dataLength, totalLength, dataFlags);
    }
}  // namespace VdiCommon
