#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Utils/IBasicInterface.h"
#include "Utils/SafeRef.h"
#include "iCore/MsgBase.h"

namespace iCore
{
    // Offered each std::exception that a message handler throws; setting handled absorbs it.
    // Called on the executing thread.
    class IMsgProcessorErrorHook : public Utils::IBasicInterface
    {
    public:
        virtual void OnError(const std::exception& error, MsgBase& msg, bool& handled) = 0;
    };

    // Told when each message begins and ends; called on the executing thread.
    class IMsgProcessorProfiler : public Utils::IBasicInterface
    {
    public:
        virtual void MsgBegins(MsgBase& msg) = 0;
        virtual void MsgEnds(MsgBase& msg) = 0;
        virtual std::string DebugText() = 0;
    };

    // Executes one message at a time and deletes it. Owned and used by one thread.
    class MsgProcessor
    {
    public:
        MsgProcessor() = default;
        MsgProcessor(const MsgProcessor&) = delete;
        MsgProcessor& operator=(const MsgProcessor&) = delete;

        // Executes msg (owned from here on) and deletes it, also when it throws. An exception that
        // no error hook absorbs leaves through here. A null message is the hard assertion
        // "pT != 0"; a call from inside a handler (nested) a hard assertion with an empty text.
        void DoProcessMsg(MsgBase* msg);
        void ExecuteMsgWithHook(MsgBase& msg);

        // An empty hook is the hard assertion "!hook.IsEmpty()".
        void AddErrorHook(const Utils::SafeRef<IMsgProcessorErrorHook>& hook);
        void SetProfiler(const Utils::SafeRef<IMsgProcessorProfiler>& profiler) { m_profiler = profiler; }
        IMsgProcessorProfiler* GetProfiler() const { return m_profiler.Get(); }

        // The message being executed, or null.
        MsgBase* CurrentMsg() const { return m_current.get(); }

    private:
        std::vector<Utils::SafeRef<IMsgProcessorErrorHook>> m_errorHooks;
        std::unique_ptr<MsgBase> m_current;
        Utils::SafeRef<IMsgProcessorProfiler> m_profiler;
    };
}  // namespace iCore
