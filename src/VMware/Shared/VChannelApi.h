#pragma once

// The virtualisation client's virtual-channel plug-in interface, as this plug-in uses it: the
// table of channel functions the client hands to an entry point, the channel definition, the
// event codes and data flags, and the signatures of the client's functions and of our callbacks.
//
// This is our own declaration of that interface. Its binary shape is what the client and we agree
// on, so every offset and size the code relies on is pinned by a static_assert below. Where the
// interface leaves a width open we chose:
//   - BOOL, the entry's result: signed 32-bit (1 started, 0 not);
//   - result codes of the client's functions: unsigned 32-bit, 0 (CHANNEL_RC_OK) for success;
//   - event codes, data lengths, total lengths, data flags, options, versions, open handles:
//     unsigned 32-bit;
//   - the channel count of the init call: signed 32-bit;
//   - the init handle and every user parameter: untyped pointers.
// Only Linux on x86-64 (LP64) is a target: pointers are 8 bytes wide.
//
// Calling conventions: every function here is a plain C function of the platform's default ABI.

#include <cstddef>
#include <cstdint>

namespace libVMware
{
    using VCBOOL = std::int32_t;
    using VCUINT = std::uint32_t;

    // Result of the client's functions.
    constexpr VCUINT CHANNEL_RC_OK = 0;

    // The channel definition handed to the init function: a name of at most 7 characters in an
    // 8-byte field (zero-padded; a name of exactly 8 characters has no terminating zero), then the
    // options.
    constexpr std::size_t CHANNEL_NAME_LEN = 7;
    struct CHANNEL_DEF
    {
        char name[CHANNEL_NAME_LEN + 1];
        VCUINT options;
    };

    // Connection events (the init callback).
    constexpr VCUINT CHANNEL_EVENT_INITIALIZED = 0;
    constexpr VCUINT CHANNEL_EVENT_CONNECTED = 1;
    constexpr VCUINT CHANNEL_EVENT_V1_CONNECTED = 2;
    constexpr VCUINT CHANNEL_EVENT_DISCONNECTED = 3;
    constexpr VCUINT CHANNEL_EVENT_TERMINATED = 4;
    // Channel events (the open callback).
    constexpr VCUINT CHANNEL_EVENT_DATA_RECEIVED = 10;
    constexpr VCUINT CHANNEL_EVENT_WRITE_COMPLETE = 11;
    constexpr VCUINT CHANNEL_EVENT_WRITE_CANCELLED = 12;

    // Data flags of CHANNEL_EVENT_DATA_RECEIVED; a message in one chunk carries both.
    constexpr VCUINT CHANNEL_FLAG_FIRST = 0x01;
    constexpr VCUINT CHANNEL_FLAG_LAST = 0x02;
    constexpr VCUINT CHANNEL_FLAG_ONLY = CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST;

    // The value a client may put right behind the 40-byte table (at byte offset 40) when its cbSize
    // says the table is longer.
    constexpr std::uint32_t CHANNEL_ENTRY_POINTS_MAGIC = 0x46524450;
    constexpr std::size_t CHANNEL_ENTRY_POINTS_MAGIC_OFFSET = 40;

    extern "C"
    {
        // Our callbacks, called by the client on threads of its own.
        //   connection: (init handle, event, data, data length); for CHANNEL_EVENT_CONNECTED the data
        //   is the server's name, a narrow text of at most data length bytes.
        typedef void (*PCHANNEL_INIT_EVENT_FN)(void* pInitHandle, VCUINT event, void* pData, VCUINT dataLength);
        typedef void (*PCHANNEL_INIT_EVENT_EX_FN)(void* lpUserParam, void* pInitHandle, VCUINT event, void* pData,
                                                  VCUINT dataLength);
        //   channel: (open handle, event, data, data length, total length, flags). For
        //   CHANNEL_EVENT_DATA_RECEIVED the data is one chunk of a message of total length bytes;
        //   for the write events it is the user data given to the write.
        typedef void (*PCHANNEL_OPEN_EVENT_FN)(VCUINT openHandle, VCUINT event, void* pData, VCUINT dataLength,
                                               VCUINT totalLength, VCUINT dataFlags);
        typedef void (*PCHANNEL_OPEN_EVENT_EX_FN)(void* lpUserParam, VCUINT openHandle, VCUINT event, void* pData,
                                                  VCUINT dataLength, VCUINT totalLength, VCUINT dataFlags);

        // The client's functions.
        typedef VCUINT (*PVIRTUALCHANNELINIT)(void** ppInitHandle, CHANNEL_DEF* pChannel, std::int32_t channelCount,
                                              VCUINT versionRequested, PCHANNEL_INIT_EVENT_FN pChannelInitEventProc);
        typedef VCUINT (*PVIRTUALCHANNELINITEX)(void* lpUserParam, void* clientContext, void* pInitHandle,
                                                CHANNEL_DEF* pChannel, std::int32_t channelCount,
                                                VCUINT versionRequested,
                                                PCHANNEL_INIT_EVENT_EX_FN pChannelInitEventProcEx);
        typedef VCUINT (*PVIRTUALCHANNELOPEN)(void* pInitHandle, VCUINT* pOpenHandle, char* pChannelName,
                                              PCHANNEL_OPEN_EVENT_FN pChannelOpenEventProc);
        typedef VCUINT (*PVIRTUALCHANNELOPENEX)(void* pInitHandle, VCUINT* pOpenHandle, char* pChannelName,
                                                PCHANNEL_OPEN_EVENT_EX_FN pChannelOpenEventProcEx);
        typedef VCUINT (*PVIRTUALCHANNELCLOSE)(VCUINT openHandle);
        typedef VCUINT (*PVIRTUALCHANNELCLOSEEX)(void* pInitHandle, VCUINT openHandle);
        typedef VCUINT (*PVIRTUALCHANNELWRITE)(VCUINT openHandle, void* pData, VCUINT dataLength, void* pUserData);
        typedef VCUINT (*PVIRTUALCHANNELWRITEEX)(void* pInitHandle, VCUINT openHandle, void* pData,
                                                 VCUINT dataLength, void* pUserData);
    }

    // The table of the plain entry point. A client may hand a longer table (cbSize above 40); only
    // the first 40 bytes are ours to read, plus the magic value at offset 40 when cbSize covers it.
    struct _CHANNEL_ENTRY_POINTS
    {
        VCUINT cbSize;
        VCUINT protocolVersion;
        PVIRTUALCHANNELINIT pVirtualChannelInit;
        PVIRTUALCHANNELOPEN pVirtualChannelOpen;
        PVIRTUALCHANNELCLOSE pVirtualChannelClose;
        PVIRTUALCHANNELWRITE pVirtualChannelWrite;
    };
    using CHANNEL_ENTRY_POINTS = _CHANNEL_ENTRY_POINTS;
    using PCHANNEL_ENTRY_POINTS = _CHANNEL_ENTRY_POINTS*;

    // The table of the extended entry point; the same layout with the extended functions.
    struct _CHANNEL_ENTRY_POINTS_EX
    {
        VCUINT cbSize;
        VCUINT protocolVersion;
        PVIRTUALCHANNELINITEX pVirtualChannelInitEx;
        PVIRTUALCHANNELOPENEX pVirtualChannelOpenEx;
        PVIRTUALCHANNELCLOSEEX pVirtualChannelCloseEx;
        PVIRTUALCHANNELWRITEEX pVirtualChannelWriteEx;
    };
    using CHANNEL_ENTRY_POINTS_EX = _CHANNEL_ENTRY_POINTS_EX;
    using PCHANNEL_ENTRY_POINTS_EX = _CHANNEL_ENTRY_POINTS_EX*;

    // The size of the part of either table that the plug-in reads and copies.
    constexpr std::size_t CHANNEL_ENTRY_POINTS_SIZE = 40;

    // The entry points the plug-in exports (C linkage, unmangled).
    extern "C"
    {
        typedef VCBOOL (*PVIRTUALCHANNELENTRY)(PCHANNEL_ENTRY_POINTS pEntryPoints);
        typedef VCBOOL (*PVIRTUALCHANNELENTRYEX)(PCHANNEL_ENTRY_POINTS_EX pEntryPointsEx, void* pInitHandle);
    }

    // The binary shape the client and the plug-in agree on.
    static_assert(sizeof(void*) == 8, "the interface is declared for LP64 only");
    static_assert(sizeof(VCUINT) == 4 && sizeof(VCBOOL) == 4, "32-bit codes and results");

    static_assert(sizeof(CHANNEL_DEF) == 12, "8-byte name field and 32-bit options");
    static_assert(offsetof(CHANNEL_DEF, name) == 0 && sizeof(CHANNEL_DEF::name) == 8, "name field");
    static_assert(offsetof(CHANNEL_DEF, options) == 8, "options behind the name");

    static_assert(sizeof(_CHANNEL_ENTRY_POINTS) == CHANNEL_ENTRY_POINTS_SIZE, "40-byte table");
    static_assert(offsetof(_CHANNEL_ENTRY_POINTS, cbSize) == 0, "cbSize");
    static_assert(offsetof(_CHANNEL_ENTRY_POINTS, protocolVersion) == 4, "protocolVersion");
    static_assert(offsetof(_CHANNEL_ENTRY_POINTS, pVirtualChannelInit) == 8, "init");
    static_assert(offsetof(_CHANNEL_ENTRY_POINTS, pVirtualChannelOpen) == 16, "open");
    static_assert(offsetof(_CHANNEL_ENTRY_POINTS, pVirtualChannelClose) == 24, "close");
    static_assert(offsetof(_CHANNEL_ENTRY_POINTS, pVirtualChannelWrite) == 32, "write");

    static_assert(sizeof(_CHANNEL_ENTRY_POINTS_EX) == CHANNEL_ENTRY_POINTS_SIZE, "40-byte extended table");
    static_assert(offsetof(_CHANNEL_ENTRY_POINTS_EX, cbSize) == 0, "cbSize");
    static_assert(offsetof(_CHANNEL_ENTRY_POINTS_EX, protocolVersion) == 4, "protocolVersion");
    static_assert(offsetof(_CHANNEL_ENTRY_POINTS_EX, pVirtualChannelInitEx) == 8, "init ex");
    static_assert(offsetof(_CHANNEL_ENTRY_POINTS_EX, pVirtualChannelOpenEx) == 16, "open ex");
    static_assert(offsetof(_CHANNEL_ENTRY_POINTS_EX, pVirtualChannelCloseEx) == 24, "close ex");
    static_assert(offsetof(_CHANNEL_ENTRY_POINTS_EX, pVirtualChannelWriteEx) == 32, "write ex");
    static_assert(CHANNEL_ENTRY_POINTS_MAGIC_OFFSET == sizeof(_CHANNEL_ENTRY_POINTS), "magic right behind the table");

    static_assert(CHANNEL_EVENT_INITIALIZED == 0 && CHANNEL_EVENT_CONNECTED == 1 && CHANNEL_EVENT_V1_CONNECTED == 2 &&
                      CHANNEL_EVENT_DISCONNECTED == 3 && CHANNEL_EVENT_TERMINATED == 4,
                  "connection event codes");
    static_assert(CHANNEL_EVENT_DATA_RECEIVED == 10 && CHANNEL_EVENT_WRITE_COMPLETE == 11 &&
                      CHANNEL_EVENT_WRITE_CANCELLED == 12,
                  "channel event codes");
    static_assert(CHANNEL_FLAG_FIRST == 1 && CHANNEL_FLAG_LAST == 2, "chunk flags");
}  // namespace libVMware
