#pragma once

// The wait loop: lets a message thread end itself when something outside happens (the parent
// process goes away, a key is pressed on the console, a named mutex held by another process is
// released) or when its owner decides to exit.
//
//     UtilsHL::WaitParams params;
//     params.m_print = [this](const std::string& text) { m_log.Add(OxLogV2::g_info, text); };
//     params.m_breakThread = true;
//     m_waitLoop = std::make_unique<UtilsHL::iCoreWaitLoop>(params);   // on the thread to end
//     UtilsHL::WaitItems what;
//     what.m_parent = true;
//     UtilsHL::WaitItemsList items = UtilsHL::GetWaitItems(what);      // throws on failure
//     m_waitLoop->Wait(items);
//     ...
//     m_waitLoop->Event(UtilsHL::WaitEventType::RequestExit);         // the owner's own exit
//
// Each item gets a waiter thread of its own ("AsyncWaitable"). A waiter whose condition occurs
// posts its event to the loop's thread, where Event prints "Break by '<type>' event", calls the
// callback and, with m_breakThread, breaks the message thread. Destroy the loop on its thread
// before the thread finishes (for example from a thread-owned object): destruction drops events
// not yet run, then stops and joins every waiter.

#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "OxMeta/OxMetaEnum.h"
#include "Platform/PlatformWaitable.h"
#include "Utils/CrossThreadRef.h"
#include "Utils/VirtDestroyList.h"
#include "iCore/MsgObject.h"

namespace UtilsHL
{
    OX_SMART_ENUM(WaitEventType, Keyboard, Mutex, Parent, RequestExit);

    // What to watch.
    struct WaitItems
    {
        bool m_parent = false;      // the end of the parent process
        bool m_keyboard = false;    // a key press on the console
        std::string m_mutexName;    // the release of this named mutex, when not empty
    };

    // One thing to watch and the event it reports.
    struct WaitItem
    {
        WaitEventType m_type;
        std::unique_ptr<Platform::IBreakingWaitable> m_wait;
    };

    using WaitItemsList = std::vector<WaitItem>;

    struct WaitParams
    {
        // Takes the loop's texts; may be empty.
        boost::function<void(const std::string&)> m_print;
        // Break the loop's message thread on an event.
        bool m_breakThread = false;
        // Called with each event's type; may be empty.
        boost::function<void(WaitEventType)> m_callback;
    };

    // Any thread: the items asked for, in the order parent, keyboard, mutex. Throws RUV::Exception
    // with the platform's reason when a waitable cannot be made (a named mutex that does not exist
    // throws from the named mutex itself); items already made are freed.
    WaitItemsList GetWaitItems(const WaitItems& what);

    // A message object on the calling thread's message thread; every method belongs to that thread.
    class iCoreWaitLoop : public iCore::MsgObject
    {
    public:
        explicit iCoreWaitLoop(const WaitParams& params);
        ~iCoreWaitLoop() override;

        // Prints the start line and starts one waiter per item, taking the items' waitables. May be
        // called again with more items. An item without a waitable is the hard assertion
        // "item.m_wait != 0".
        void Wait(WaitItemsList& items);

        // What a waiter's event does; callable directly, for example with RequestExit.
        void Event(WaitEventType type);

    private:
        void Print(const std::string& text) const;

        Utils::VirtDestroyList m_waiters;
        const boost::function<void(const std::string&)> m_print;
        const bool m_breakThread;
        const boost::function<void(WaitEventType)> m_callback;
        // Last member, so destroyed first: events posted but not yet run are dropped before the
        // waiters are stopped.
        Utils::CtRefImpl::CrossThreadRefHostEx<true> m_host;
    };
}  // namespace UtilsHL
