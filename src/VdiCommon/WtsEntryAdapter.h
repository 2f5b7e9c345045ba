#pragma once

// The virtualisation client's channel functions, as the rest of the plug-in sees them: one adapter
// keeps a copy of the table the client handed to an entry point (plain or extended), offers
// register / open / write, and turns the client's plain function callbacks into calls of two
// stored function objects.
//
//     VdiCommon::WtsEntryAdapter adapter(VdiCommon::MakeWtsEntry(table));
//     auto [rc, initHandle] = adapter.InitChannel("OxPnVCh", [](void* h, std::uint32_t ev, void* d, std::uint32_t n) {});
//     ...on CHANNEL_EVENT_CONNECTED:
//     auto [rc2, openHandle] = adapter.OpenChannel(initHandle, "OxPnVCh", onChannelEvent);
//     adapter.WriteToChannel(initHandle, openHandle, data, size);
//
// One adapter per process (its owner is the channel driver): a second one while one exists, and
// Inst() without one, are hard assertions. The client's close function is never called.
//
// Threads: construction, InitChannel and destruction on the entry's thread; OpenChannel on the
// client's connection-event thread; WriteToChannel on the channel transport's thread, marked for
// the length of the client's write as inside a call of the host program (Utils::OutsideCall); a
// write that the client lets go once the process has begun to end parks its thread there for good
// (Utils::OutsideCall::ProcessEnding). The callbacks
// run on whatever threads the client uses for its events. Each callback is stored once, before the
// first client call that can produce its events, and kept from then on (later stores of the same
// kind are ignored): a client thread may be reading it at any time. Events that arrive while no
// adapter exists, or before their callback is stored, are dropped without a word.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include <boost/variant.hpp>

#include "OxLogV2/Log.h"
#include "VMware/Shared/VChannelApi.h"

namespace VdiCommon
{
    // A copy of the client's plain table.
    struct WtsChannelEntry
    {
        libVMware::CHANNEL_ENTRY_POINTS m_entry;
    };

    // A copy of the client's extended table and the init handle the extended entry received.
    struct WtsChannelEntryEx
    {
        libVMware::_CHANNEL_ENTRY_POINTS_EX m_entry;
        void* m_initHandle;
    };

    // Index 0: plain, 1: extended; decides every client call the adapter makes.
    using WtsEntry = boost::variant<WtsChannelEntry, WtsChannelEntryEx>;

    // The first 40 bytes of the table, whatever its cbSize says (the caller checked that cbSize
    // covers them).
    WtsChannelEntry MakeWtsChannelEntry(const libVMware::CHANNEL_ENTRY_POINTS* table);
    WtsChannelEntryEx MakeWtsChannelEntryEx(const libVMware::_CHANNEL_ENTRY_POINTS_EX* table, void* initHandle);

    class WtsEntryAdapter
    {
    public:
        // (init handle, event, data, data length)
        using ConnectionFn = std::function<void(void*, std::uint32_t, void*, std::uint32_t)>;
        // (open handle, event, data, data length, total length, flags)
        using ChannelFn =
            std::function<void(std::uint32_t, std::uint32_t, void*, std::uint32_t, std::uint32_t, std::uint32_t)>;

        explicit WtsEntryAdapter(const WtsEntry& entry);
        ~WtsEntryAdapter();
        WtsEntryAdapter(const WtsEntryAdapter&) = delete;
        WtsEntryAdapter& operator=(const WtsEntryAdapter&) = delete;

        // The live adapter; hard assertion "IsInstInit()" without one.
        static WtsEntryAdapter& Inst();
        static bool IsInstInit();

        // Registers one channel of that name (at most 8 characters) with version 1. Returns the
        // client's code (0: success) and the init handle: the one the client wrote (plain) or the
        // one kept from the extended entry.
        std::pair<std::uint32_t, void*> InitChannel(std::string_view name, const ConnectionFn& callback);
        // Opens the channel. Returns the client's code and the open handle (0 unless written).
        std::pair<std::uint32_t, std::uint32_t> OpenChannel(void* initHandle, std::string_view name,
                                                            const ChannelFn& callback);
        // One write; the data pointer is also the write's user data, which the client hands back
        // with its write-complete and write-cancelled events. A length above 32 bits is refused
        // with a non-zero code without calling the client.
        std::uint32_t WriteToChannel(void* initHandle, std::uint32_t openHandle, const void* data, std::uint64_t length);

        const WtsEntry& Entry() const { return m_entry; }

        // From now on no client callback reaches this adapter, and another may be made; its writes
        // still work. For an adapter kept for a thread that is left inside the client's write.
        // The destructor does the same.
        void Unpublish();

        // For the process's end: from now on the client's callbacks return at once, without
        // reaching the plug-in, and this waits, at most boundMs, until every callback already
        // running on another thread has returned. true when none runs any more, on any thread;
        // false when one is still running elsewhere, or when the calling thread is inside one
        // itself (a signal handler that ends the process interrupted it): what the callbacks use
        // is still in use then. In the latter case the others may wait for what the interrupted
        // one holds, so the wait is 200 ms at most. Any thread, also in an exit handler;
        // idempotent.
        static bool CloseCallbacks(int boundMs);

    private:
        static void ConnectionEventProc(void* pInitHandle, std::uint32_t event, void* pData, std::uint32_t dataLength);
        static void ConnectionEventProcEx(void* lpUserParam, void* pInitHandle, std::uint32_t event, void* pData,
                                          std::uint32_t dataLength);
        static void ChannelEventProc(std::uint32_t openHandle, std::uint32_t event, void* pData,
                                     std::uint32_t dataLength, std::uint32_t totalLength, std::uint32_t dataFlags);
        static void ChannelEventProcEx(void* lpUserParam, std::uint32_t openHandle, std::uint32_t event, void* pData,
                                       std::uint32_t dataLength, std::uint32_t totalLength, std::uint32_t dataFlags);

        static void ForwardConnection(void* pInitHandle, std::uint32_t event, void* pData, std::uint32_t dataLength);
        static void ForwardChannel(std::uint32_t openHandle, std::uint32_t event, void* pData, std::uint32_t dataLength,
                                   std::uint32_t totalLength, std::uint32_t dataFlags);

        OxLogV2::Log m_log;
        WtsEntry m_entry;
        ConnectionFn m_connectionFn;
        ChannelFn m_channelFn;
        // Published after the matching function is stored; the trampolines read the function only
        // once its flag is set.
        std::atomic<bool> m_connectionFnSet{false};
        std::atomic<bool> m_channelFnSet{false};

        static std::atomic<WtsEntryAdapter*> m_inst;
    };
}  // namespace VdiCommon
