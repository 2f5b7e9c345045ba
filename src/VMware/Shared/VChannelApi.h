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
//
// The header is C as well as C++, so that a host written in C (the tests' stand-in client) uses
// this very declaration: in C++ everything lies in the namespace libVMware and the constants are
// typed, in C the names are global and the constants are enumerators.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define OX_VCH_CONSTANT(type, name, value) constexpr type name = value;
#define OX_VCH_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define OX_VCH_CONSTANT(type, name, value) \
    enum                                   \
    {                                      \
        name = value                       \
    };
#define OX_VCH_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#ifdef __cplusplus
namespace libVMware
{
#endif
    typedef int32_t VCBOOL;
    typedef uint32_t VCUINT;

    // Result of the client's functions.
    OX_VCH_CONSTANT(VCUINT, CHANNEL_RC_OK, 0)

    // The channel definition handed to the init function: a name of at most 7 characters in an
    // 8-byte field (zero-padded; a name of exactly 8 characters has no terminating zero), then the
    // options.
    OX_VCH_CONSTANT(size_t, CHANNEL_NAME_LEN, 7)
    typedef struct CHANNEL_DEF
    {
        char name[CHANNEL_NAME_LEN + 1];
        VCUINT options;
    } CHANNEL_DEF;

    // Connection events (the init callback).
    OX_VCH_CONSTANT(VCUINT, CHANNEL_EVENT_INITIALIZED, 0)
    OX_VCH_CONSTANT(VCUINT, CHANNEL_EVENT_CONNECTED, 1)
    OX_VCH_CONSTANT(VCUINT, CHANNEL_EVENT_V1_CONNECTED, 2)
    OX_VCH_CONSTANT(VCUINT, CHANNEL_EVENT_DISCONNECTED, 3)
    OX_VCH_CONSTANT(VCUINT, CHANNEL_EVENT_TERMINATED, 4)
    // Channel events (the open callback).
    OX_VCH_CONSTANT(VCUINT, CHANNEL_EVENT_DATA_RECEIVED, 10)
    OX_VCH_CONSTANT(VCUINT, CHANNEL_EVENT_WRITE_COMPLETE, 11)
    OX_VCH_CONSTANT(VCUINT, CHANNEL_EVENT_WRITE_CANCELLED, 12)

    // Data flags of CHANNEL_EVENT_DATA_RECEIVED; a message in one chunk carries both.
    OX_VCH_CONSTANT(VCUINT, CHANNEL_FLAG_FIRST, 0x01)
    OX_VCH_CONSTANT(VCUINT, CHANNEL_FLAG_LAST, 0x02)
    OX_VCH_CONSTANT(VCUINT, CHANNEL_FLAG_ONLY, CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST)

    // The value a client may put right behind the 40-byte table (at byte offset 40) when its cbSize
    // says the table is longer.
    OX_VCH_CONSTANT(uint32_t, CHANNEL_ENTRY_POINTS_MAGIC, 0x46524450)
    OX_VCH_CONSTANT(size_t, CHANNEL_ENTRY_POINTS_MAGIC_OFFSET, 40)

#ifdef __cplusplus
    extern "C"
    {
#endif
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
        typedef VCUINT (*PVIRTUALCHANNELINIT)(void** ppInitHandle, CHANNEL_DEF* pChannel, int32_t channelCount,
                                              VCUINT versionRequested, PCHANNEL_INIT_EVENT_FN pChannelInitEventProc);
        typedef VCUINT (*PVIRTUALCHANNELINITEX)(void* lpUserParam, void* clientContext, void* pInitHandle,
                                                CHANNEL_DEF* pChannel, int32_t channelCount,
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
#ifdef __cplusplus
    }
#endif

    // The table of the plain entry point. A client may hand a longer table (cbSize above 40); only
    // the first 40 bytes are ours to read, plus the magic value at offset 40 when cbSize covers it.
    typedef struct _CHANNEL_ENTRY_POINTS
    {
        VCUINT cbSize;
        VCUINT protocolVersion;
        PVIRTUALCHANNELINIT pVirtualChannelInit;
        PVIRTUALCHANNELOPEN pVirtualChannelOpen;
        PVIRTUALCHANNELCLOSE pVirtualChannelClose;
        PVIRTUALCHANNELWRITE pVirtualChannelWrite;
    } CHANNEL_ENTRY_POINTS, *PCHANNEL_ENTRY_POINTS;

    // The table of the extended entry point; the same layout with the extended functions.
    typedef struct _CHANNEL_ENTRY_POINTS_EX
    {
        VCUINT cbSize;
        VCUINT protocolVersion;
        PVIRTUALCHANNELINITEX pVirtualChannelInitEx;
        PVIRTUALCHANNELOPENEX pVirtualChannelOpenEx;
        PVIRTUALCHANNELCLOSEEX pVirtualChannelCloseEx;
        PVIRTUALCHANNELWRITEEX pVirtualChannelWriteEx;
    } CHANNEL_ENTRY_POINTS_EX, *PCHANNEL_ENTRY_POINTS_EX;

    // The size of the part of either table that the plug-in reads and copies.
    OX_VCH_CONSTANT(size_t, CHANNEL_ENTRY_POINTS_SIZE, 40)

    // The entry points the plug-in exports (C linkage, unmangled).
#ifdef __cplusplus
    extern "C"
    {
#endif
        typedef VCBOOL (*PVIRTUALCHANNELENTRY)(PCHANNEL_ENTRY_POINTS pEntryPoints);
        typedef VCBOOL (*PVIRTUALCHANNELENTRYEX)(PCHANNEL_ENTRY_POINTS_EX pEntryPointsEx, void* pInitHandle);
#ifdef __cplusplus
    }
#endif

    // The binary shape the client and the plug-in agree on.
    OX_VCH_STATIC_ASSERT(sizeof(void*) == 8, "the interface is declared for LP64 only");
    OX_VCH_STATIC_ASSERT(sizeof(VCUINT) == 4 && sizeof(VCBOOL) == 4, "32-bit codes and results");

    OX_VCH_STATIC_ASSERT(sizeof(CHANNEL_DEF) == 12, "8-byte name field and 32-bit options");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_DEF, name) == 0 && sizeof(((CHANNEL_DEF*)0)->name) == 8, "name field");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_DEF, options) == 8, "options behind the name");

    OX_VCH_STATIC_ASSERT(sizeof(CHANNEL_ENTRY_POINTS) == CHANNEL_ENTRY_POINTS_SIZE, "40-byte table");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_ENTRY_POINTS, cbSize) == 0, "cbSize");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_ENTRY_POINTS, protocolVersion) == 4, "protocolVersion");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_ENTRY_POINTS, pVirtualChannelInit) == 8, "init");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_ENTRY_POINTS, pVirtualChannelOpen) == 16, "open");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_ENTRY_POINTS, pVirtualChannelClose) == 24, "close");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_ENTRY_POINTS, pVirtualChannelWrite) == 32, "write");

    OX_VCH_STATIC_ASSERT(sizeof(CHANNEL_ENTRY_POINTS_EX) == CHANNEL_ENTRY_POINTS_SIZE, "40-byte extended table");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_ENTRY_POINTS_EX, cbSize) == 0, "cbSize");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_ENTRY_POINTS_EX, protocolVersion) == 4, "protocolVersion");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_ENTRY_POINTS_EX, pVirtualChannelInitEx) == 8, "init ex");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_ENTRY_POINTS_EX, pVirtualChannelOpenEx) == 16, "open ex");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_ENTRY_POINTS_EX, pVirtualChannelCloseEx) == 24, "close ex");
    OX_VCH_STATIC_ASSERT(offsetof(CHANNEL_ENTRY_POINTS_EX, pVirtualChannelWriteEx) == 32, "write ex");
    OX_VCH_STATIC_ASSERT(CHANNEL_ENTRY_POINTS_MAGIC_OFFSET == sizeof(CHANNEL_ENTRY_POINTS),
                         "magic right behind the table");

    OX_VCH_STATIC_ASSERT(CHANNEL_EVENT_INITIALIZED == 0 && CHANNEL_EVENT_CONNECTED == 1 &&
                             CHANNEL_EVENT_V1_CONNECTED == 2 && CHANNEL_EVENT_DISCONNECTED == 3 &&
                             CHANNEL_EVENT_TERMINATED == 4,
                         "connection event codes");
    OX_VCH_STATIC_ASSERT(CHANNEL_EVENT_DATA_RECEIVED == 10 && CHANNEL_EVENT_WRITE_COMPLETE == 11 &&
                             CHANNEL_EVENT_WRITE_CANCELLED == 12,
                         "channel event codes");
    OX_VCH_STATIC_ASSERT(CHANNEL_FLAG_FIRST == 1 && CHANNEL_FLAG_LAST == 2, "chunk flags");
#ifdef __cplusplus
}  // namespace libVMware
#endif

#undef OX_VCH_CONSTANT
#undef OX_VCH_STATIC_ASSERT
