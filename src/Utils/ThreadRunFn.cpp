/*
 * Starts a thread for one function and hands back an object whose destruction waits for that
 * thread. Start blocks on a ThreadSyncEvent until run has signalled from the new thread, and only
 * then does the function begin. The callables and the event are members that the new thread uses,
 * so the object must outlive it.
 */
#include "Utils/ThreadRunFn.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/PlatformThread.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/FuncRAII.h"
#include "Utils/ThreadSyncEvent.h"

namespace Utils
{
    namespace
    {
        class ThreadRunFnImpl : public IVirtualDestroy, public Platform::Thread
        {
        public:
            ThreadRunFnImpl(const boost::function<void()>& fn, const std::string& name,
                            const boost::function<void()>& onComplete)
                : Platform::Thread(name), m_fn(fn), m_onComplete(onComplete)
            {
                RUV_ASSERT(fn);
            }

            // The body uses this object's members: wait here, before any of them goes.
            ~ThreadRunFnImpl() override { m_thread.wait(); }

            void Start()
            {
                // Has to exist before the thread starts, since run uses it at once. The true binds
                // waiting to the calling thread, which waits below.
                m_started = boost::make_shared<ThreadSyncEvent>(true);
                m_thread.start(Platform::Thread::InheritPriority);
                m_started->Wait(0xFFFFFFFFu);
            }

        protected:
            void run() override
            {
                // Declared ahead of the call to m_fn, so leaving the scope by return or by
                // exception triggers it.
                FuncRAII complete([this]() {
                    if (m_onComplete)
                    {
                        m_onComplete();
                    }
                });
                // Signalled before m_fn, so a long function does not hold up the creator.
                ThreadSyncEvent::Ready(m_started);
                m_fn();
            }

        private:
            boost::function<void()> m_fn;
            boost::function<void()> m_onComplete;
            boost::shared_ptr<ThreadSyncEvent> m_started;
        };
    }  // namespace

    std::unique_ptr<IVirtualDestroy> CreateThreadRunFn(const boost::function<void()>& fn, const std::string& name,
                                                       const boost::function<void()>& onComplete)
    {
        auto thread = std::make_unique<ThreadRunFnImpl>(fn, name.empty() ? std::string("ThreadRunFn") : name,
                                                        onComplete);
        thread->Start();
        return thread;
    }
}  // namespace Utils
