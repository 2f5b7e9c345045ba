/*
 * Plays the client's side of a channel inside a test process: calls arriving through the table are
 * logged and answered with return codes the test has chosen, and a successful init or open leaves
 * behind the callback that later events go to. All of this meets in one shared state under one
 * non-recursive mutex, so the helpers copy what they need under the lock and call out after
 * releasing it. A test resets the state, picks the answers and a write mode, hands over a table
 * and then sends events. Events sent before the matching init or open has succeeded reach nobody.
 */
#pragma once

// A small stand-in for the virtualisation client's channel functions: a table of plain C
// functions that record what the plug-in asks and let a test send the client's events back.
//
//     FakeVChClient::Reset();
//     auto table = FakeVChClient::Table();            // or TableEx()
//     VMware::Client::InitDriverInstance(VdiCommon::MakeWtsChannelEntry(&table));
//     FakeVChClient::Connection(libVMware::CHANNEL_EVENT_CONNECTED);
//     FakeVChClient::Chunk("abc", 3, 3, libVMware::CHANNEL_FLAG_ONLY);
//
// One client per process (its functions have no context argument to find another). Records and
// controls may be used from any thread; events are delivered on the calling thread, never under
// the client's lock.

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "VMware/Shared/VChannelApi.h"

namespace FakeVChClient
{
    // WriteCommon reads the mode once for each accepted write, so a change affects later writes
    // and not one already under way.
    enum class WriteMode
    {
        Hold,              // the write stays pending until CompletePending / CancelPending
        CompleteInside,    // the write-complete event comes from inside the write call
        BlockInside,       // the write call waits until ReleaseBlocked, then stays pending
        DisconnectInside,  // the disconnect is reported from inside the write call, which stays pending
        ExitInside,        // the client ends its process from inside the write call: exit(m_exitStatus)
    };

    // The bytes are a copy, so a test can compare them after the plug-in has freed or reused its
    // buffer. The user data pointer is kept as given, because the result event has to hand it
    // back.
    struct Write
    {
        std::uint32_t m_openHandle;
        std::string m_bytes;
        void* m_userData;
    };

    // The fields are plain members: code that changes an answer while a plug-in thread may be
    // inside a call has to hold m_mutex.
    struct State
    {
        std::mutex m_mutex;
        // Answers.
        std::uint32_t m_initRc = 0;
        std::uint32_t m_openRc = 0;
        std::uint32_t m_writeRc = 0;
        void* m_initHandle = reinterpret_cast<void*>(0x1001);
        std::uint32_t m_openHandle = 7;
        WriteMode m_writeMode = WriteMode::Hold;
        int m_exitStatus = 0;
        // Records.
        int m_initCalls = 0;
        std::vector<unsigned char> m_channelDef;  // the CHANNEL_DEF bytes of the last init
        std::int32_t m_channelCount = 0;
        std::uint32_t m_version = 0;
        void* m_initHandleGiven = nullptr;  // extended init: the handle it received
        int m_openCalls = 0;
        std::string m_openName;  // the 8 name bytes of the last open
        void* m_openInitHandle = nullptr;
        std::vector<Write> m_writes;    // every accepted write, in order
        std::vector<Write> m_pending;   // writes without their result yet
        bool m_closeCalled = false;
        int m_blockedWrites = 0;  // write calls waiting in BlockInside
        // Stays true once set, until Reset, so later BlockInside writes pass straight through.
        bool m_released = false;
        std::condition_variable m_releaseCond;
        // Callbacks.
        libVMware::PCHANNEL_INIT_EVENT_FN m_initFn = nullptr;
        libVMware::PCHANNEL_INIT_EVENT_EX_FN m_initFnEx = nullptr;
        libVMware::PCHANNEL_OPEN_EVENT_FN m_openFn = nullptr;
        libVMware::PCHANNEL_OPEN_EVENT_EX_FN m_openFnEx = nullptr;
        void* m_eventInitHandle = nullptr;  // the handle the events carry
        std::uint32_t m_eventOpenHandle = 0;
    };

    // The state is allocated once and not deleted, so its mutex and condition variable remain
    // usable by exit handlers and by threads still running while static objects are destroyed.
    inline State& S()
    {
        static State* s = new State;
        return *s;
    }

    // Restores every field except the mutex and the condition variable. Call it with no write
    // waiting in BlockInside: such a write would go on waiting, and its later decrement would take
    // the zeroed count to -1.
    inline void Reset()
    {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.m_mutex);
        s.m_initRc = s.m_openRc = s.m_writeRc = 0;
        s.m_initHandle = reinterpret_cast<void*>(0x1001);
        s.m_openHandle = 7;
        s.m_writeMode = WriteMode::Hold;
        s.m_exitStatus = 0;
        s.m_initCalls = s.m_openCalls = 0;
        s.m_channelDef.clear();
        s.m_channelCount = 0;
        s.m_version = 0;
        s.m_initHandleGiven = nullptr;
        s.m_openName.clear();
        s.m_openInitHandle = nullptr;
        s.m_writes.clear();
        s.m_pending.clear();
        s.m_closeCalled = false;
        s.m_blockedWrites = 0;
        s.m_released = false;
        s.m_initFn = nullptr;
        s.m_initFnEx = nullptr;
        s.m_openFn = nullptr;
        s.m_openFnEx = nullptr;
        s.m_eventInitHandle = nullptr;
        s.m_eventOpenHandle = 0;
    }

    // Events, delivered on the calling thread.
    inline void Connection(std::uint32_t event, void* data = nullptr, std::uint32_t length = 0)
    {
        State& s = S();
        libVMware::PCHANNEL_INIT_EVENT_FN fn;
        libVMware::PCHANNEL_INIT_EVENT_EX_FN fnEx;
        void* handle;
        {
            // The callback may call straight back into the table, for example to open the channel
            // on a connect, and that call takes this same mutex. Holding it across the callback
            // would deadlock.
            std::lock_guard<std::mutex> lock(s.m_mutex);
            fn = s.m_initFn;
            fnEx = s.m_initFnEx;
            handle = s.m_eventInitHandle;
        }
        if (fn != nullptr)
        {
            fn(handle, event, data, length);
        }
        // Not an else: if a plain and an extended init both succeeded since the last Reset, both
        // callbacks get the event, with the handle stored by the later init.
        if (fnEx != nullptr)
        {
            // The first argument is this constant whatever the plug-in passed to FakeInitEx, which
            // ignores its first two parameters.
            fnEx(reinterpret_cast<void*>(0x5eed), handle, event, data, length);
        }
    }

    // Passes the open handle through unchecked, so a caller can also send an event for a handle
    // that was not opened.
    inline void ChannelEvent(std::uint32_t openHandle, std::uint32_t event, void* data, std::uint32_t length,
                             std::uint32_t total, std::uint32_t flags)
    {
        State& s = S();
        libVMware::PCHANNEL_OPEN_EVENT_FN fn;
        libVMware::PCHANNEL_OPEN_EVENT_EX_FN fnEx;
        {
            std::lock_guard<std::mutex> lock(s.m_mutex);
            fn = s.m_openFn;
            fnEx = s.m_openFnEx;
        }
        if (fn != nullptr)
        {
            fn(openHandle, event, data, length, total, flags);
        }
        if (fnEx != nullptr)
        {
            fnEx(reinterpret_cast<void*>(0x5eed), openHandle, event, data, length, total, flags);
        }
    }

    // Gives 0 until an open succeeds, then the handle that open returned; closing the channel does
    // not clear it.
    inline std::uint32_t OpenHandle()
    {
        std::lock_guard<std::mutex> lock(S().m_mutex);
        return S().m_eventOpenHandle;
    }

    // One chunk of a hosted-side message (data may be null for the tests of bad chunks).
    inline void Chunk(const void* data, std::uint32_t length, std::uint32_t total, std::uint32_t flags)
    {
        // The length is not checked against the total or the flags, so malformed chunks get
        // through as given. The cast is there only because the callback takes a non-const pointer.
        ChannelEvent(OpenHandle(), libVMware::CHANNEL_EVENT_DATA_RECEIVED, const_cast<void*>(data), length, total,
                     flags);
    }

    // Gives every pending write its result (complete or cancelled), oldest first.
    inline std::size_t FinishPending(std::uint32_t event)
    {
        std::vector<Write> pending;
        {
            std::lock_guard<std::mutex> lock(S().m_mutex);
            // Taking the whole list at once means a write made by a callback below joins the next
            // round, and two threads finishing at the same time cannot report one write twice.
            pending.swap(S().m_pending);
        }
        for (const Write& w : pending)
        {
            // A result event carries the write's user data in the data argument, with length,
            // total and flags at 0.
            ChannelEvent(w.m_openHandle, event, w.m_userData, 0, 0, 0);
        }
        return pending.size();
    }

    inline std::size_t PendingCount()
    {
        std::lock_guard<std::mutex> lock(S().m_mutex);
        return S().m_pending.size();
    }

    // Returns a copy, so the caller can walk it while the plug-in goes on writing. Finished writes
    // stay in it; refused ones were not added.
    inline std::vector<Write> Writes()
    {
        std::lock_guard<std::mutex> lock(S().m_mutex);
        return S().m_writes;
    }

    // Lets a test poll until a plug-in thread is really held inside a write before it goes on.
    inline int BlockedWrites()
    {
        std::lock_guard<std::mutex> lock(S().m_mutex);
        return S().m_blockedWrites;
    }

    // Lets every write call waiting in BlockInside return, now and from now on.
    inline void ReleaseBlocked()
    {
        std::lock_guard<std::mutex> lock(S().m_mutex);
        // Set under the mutex, so a writer cannot test the flag, miss the notification and then
        // sleep for good.
        S().m_released = true;
        S().m_releaseCond.notify_all();
    }

    namespace detail
    {
        // Records the call before answering, so a refused init is counted too. Storing the
        // callback is left to the callers, because the plain and extended callbacks have different
        // types.
        inline std::uint32_t InitCommon(void* handleGiven, libVMware::CHANNEL_DEF* def, std::int32_t count,
                                        std::uint32_t version)
        {
            State& s = S();
            std::lock_guard<std::mutex> lock(s.m_mutex);
            ++s.m_initCalls;
            const auto* bytes = reinterpret_cast<const unsigned char*>(def);
            // A negative count is taken as 0; multiplied by the unsigned sizeof it would become a
            // huge length. With a count of 2, two whole definitions are copied, so def must point
            // to that many.
            s.m_channelDef.assign(bytes, bytes + sizeof(libVMware::CHANNEL_DEF) * (count > 0 ? count : 0));
            s.m_channelCount = count;
            s.m_version = version;
            s.m_initHandleGiven = handleGiven;
            return s.m_initRc;
        }

        inline std::uint32_t OpenCommon(void* initHandle, std::uint32_t* openHandle, const char* name)
        {
            State& s = S();
            std::lock_guard<std::mutex> lock(s.m_mutex);
            ++s.m_openCalls;
            // Copies exactly 8 bytes, zero bytes included, so name must have 8 readable bytes and
            // a 7-character name keeps its terminator in the record.
            s.m_openName.assign(name, 8);
            s.m_openInitHandle = initHandle;
            // A refused open leaves the caller's handle and the handle used for events as they
            // were.
            if (s.m_openRc != 0)
            {
                return s.m_openRc;
            }
            *openHandle = s.m_openHandle;
            s.m_eventOpenHandle = s.m_openHandle;
            return 0;
        }

        inline std::uint32_t WriteCommon(std::uint32_t openHandle, void* data, std::uint32_t length, void* userData)
        {
            State& s = S();
            WriteMode mode;
            {
                std::lock_guard<std::mutex> lock(s.m_mutex);
                // A refused write leaves no record and gets no result event.
                if (s.m_writeRc != 0)
                {
                    return s.m_writeRc;
                }
                Write w{openHandle, std::string(static_cast<const char*>(data), length), userData};
                s.m_writes.push_back(w);
                mode = s.m_writeMode;
                // CompleteInside reports its result below, so listing the write as pending would
                // let FinishPending report it a second time.
                if (mode != WriteMode::CompleteInside)
                {
                    s.m_pending.push_back(w);
                }
            }
            // Runs with the mutex released, since the callbacks reached from here may call the
            // table again.
            switch (mode)
            {
            case WriteMode::CompleteInside:
                ChannelEvent(openHandle, libVMware::CHANNEL_EVENT_WRITE_COMPLETE, userData, 0, 0, 0);
                break;
            case WriteMode::BlockInside:
            {
                std::unique_lock<std::mutex> lock(s.m_mutex);
                ++s.m_blockedWrites;
                // The wait gives up the mutex, so other calls and ReleaseBlocked can proceed. The
                // write is already pending by now, so FinishPending on another thread can report
                // its result before this call returns.
                s.m_releaseCond.wait(lock, [&s]() { return s.m_released; });
                --s.m_blockedWrites;
                break;
            }
            case WriteMode::DisconnectInside:
                Connection(libVMware::CHANNEL_EVENT_DISCONNECTED);
                break;
            case WriteMode::ExitInside:
                // Does not return, so it needs no break. Exit handlers run on this calling thread,
                // and the mutex is free for any of them that use the client.
                std::exit(s.m_exitStatus);
            case WriteMode::Hold:
                break;
            }
            return 0;
        }

        extern "C" inline std::uint32_t FakeInit(void** ppInitHandle, libVMware::CHANNEL_DEF* def, std::int32_t count,
                                                 std::uint32_t version, libVMware::PCHANNEL_INIT_EVENT_FN fn)
        {
            const std::uint32_t rc = InitCommon(nullptr, def, count, version);
            if (rc == 0)
            {
                // InitCommon has already released the mutex; taking it again around that call
                // would deadlock.
                std::lock_guard<std::mutex> lock(S().m_mutex);
                *ppInitHandle = S().m_initHandle;
                S().m_eventInitHandle = S().m_initHandle;
                S().m_initFn = fn;
            }
            return rc;
        }

        extern "C" inline std::uint32_t FakeInitEx(void*, void*, void* initHandle, libVMware::CHANNEL_DEF* def,
                                                   std::int32_t count, std::uint32_t version,
                                                   libVMware::PCHANNEL_INIT_EVENT_EX_FN fn)
        {
            const std::uint32_t rc = InitCommon(initHandle, def, count, version);
            if (rc == 0)
            {
                std::lock_guard<std::mutex> lock(S().m_mutex);
                // The extended form hands out no handle of its own: events carry the one the
                // caller passed in, and m_initHandle is not used.
                S().m_eventInitHandle = initHandle;
                S().m_initFnEx = fn;
            }
            return rc;
        }

        extern "C" inline std::uint32_t FakeOpen(void* initHandle, std::uint32_t* openHandle, char* name,
                                                 libVMware::PCHANNEL_OPEN_EVENT_FN fn)
        {
            const std::uint32_t rc = OpenCommon(initHandle, openHandle, name);
            if (rc == 0)
            {
                std::lock_guard<std::mutex> lock(S().m_mutex);
                S().m_openFn = fn;
            }
            return rc;
        }

        extern "C" inline std::uint32_t FakeOpenEx(void* initHandle, std::uint32_t* openHandle, char* name,
                                                   libVMware::PCHANNEL_OPEN_EVENT_EX_FN fn)
        {
            const std::uint32_t rc = OpenCommon(initHandle, openHandle, name);
            if (rc == 0)
            {
                std::lock_guard<std::mutex> lock(S().m_mutex);
                S().m_openFnEx = fn;
            }
            return rc;
        }

        // Only notes the call, whatever the handle. Pending writes and the callbacks stay, so
        // events can still be delivered after a close.
        extern "C" inline std::uint32_t FakeClose(std::uint32_t)
        {
            std::lock_guard<std::mutex> lock(S().m_mutex);
            S().m_closeCalled = true;
            return 0;
        }

        extern "C" inline std::uint32_t FakeCloseEx(void*, std::uint32_t)
        {
            return FakeClose(0);
        }

        extern "C" inline std::uint32_t FakeWrite(std::uint32_t openHandle, void* data, std::uint32_t length,
                                                  void* userData)
        {
            return WriteCommon(openHandle, data, length, userData);
        }

        extern "C" inline std::uint32_t FakeWriteEx(void*, std::uint32_t openHandle, void* data, std::uint32_t length,
                                                    void* userData)
        {
            return WriteCommon(openHandle, data, length, userData);
        }
    }  // namespace detail

    // Returned by value, so a test can alter its own copy, such as setting cbSize to 39 to have
    // the table refused.
    inline libVMware::CHANNEL_ENTRY_POINTS Table()
    {
        return {40, 1, &detail::FakeInit, &detail::FakeOpen, &detail::FakeClose, &detail::FakeWrite};
    }

    inline libVMware::CHANNEL_ENTRY_POINTS_EX TableEx()
    {
        return {40, 1, &detail::FakeInitEx, &detail::FakeOpenEx, &detail::FakeCloseEx, &detail::FakeWriteEx};
    }

    // A table followed by the value at offset 40, with cbSize 48.
    template <class TTable>
    struct WithMagic
    {
        TTable m_table;
        // Lands at offset 40 only if TTable is 40 bytes long. The tables above come with cbSize
        // 40, so the user has to raise it to 48 for this value to count as part of the table.
        std::uint32_t m_magic;
        // Brings the size to 40 + 4 + 4 = 48, so that the whole announced size is initialised
        // memory.
        std::uint32_t m_pad = 0;
    };
}  // namespace FakeVChClient
