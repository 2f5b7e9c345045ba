/*
 * Takes ownership of one message, executes it under the error hooks and deletes it, with the
 * profiler told before and after. Until then it is the current message, by which MsgThread detects
 * an object destroying itself from its own handler.
 */
#include "iCore/MsgProcessor.h"

#include "RUV/ErrorsSubsystem.h"

namespace iCore
{
    void MsgProcessor::DoProcessMsg(MsgBase* msg)
    {
        RUV_ASSERT_MSG(msg != nullptr, "pT != 0");
        RUV_ASSERT_MSG(m_current == nullptr, "");
        m_current.reset(msg);
        if (!m_profiler.IsEmpty())
        {
            m_profiler->MsgBegins(*msg);
        }
        // A destructor does this so that an exception leaving the handler passes through it too.
        // MsgEnds precedes the reset because it still needs the message.
        struct Release
        {
            MsgProcessor& self;
            ~Release()
            {
                if (!self.m_profiler.IsEmpty())
                {
                    self.m_profiler->MsgEnds(*self.m_current);
                }
                self.m_current.reset();
            }
        } release{*this};
        ExecuteMsgWithHook(*msg);
    }

    void MsgProcessor::ExecuteMsgWithHook(MsgBase& msg)
    {
        if (m_errorHooks.empty())
        {
            msg.Execute();
            return;
        }
        try
        {
            msg.Execute();
        }
        catch (const std::exception& e)
        {
            bool absorbed = false;
            // Each hook is called even after one has absorbed the error.
            for (auto& hook : m_errorHooks)
            {
                bool handled = false;
                hook->OnError(e, msg, handled);
                absorbed = absorbed || handled;
            }
            if (!absorbed)
            {
                throw;
            }
        }
    }

    void MsgProcessor::AddErrorHook(const Utils::SafeRef<IMsgProcessorErrorHook>& hook)
    {
        RUV_ASSERT(!hook.IsEmpty());
        m_errorHooks.push_back(hook);
    }
}  // namespace iCore
