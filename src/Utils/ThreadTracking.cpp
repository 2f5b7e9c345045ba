/*
 * Passes thread begin and end reports to observers through a list created on first use. The first
 * AddThreadTracker call sets g_enabled, which stays set; a tracker copies it when constructed and
 * reports only if it was set then.
 */
#include "Utils/ThreadTracking.h"

#include <atomic>
#include <mutex>

namespace Utils
{
    namespace
    {
        using TrackerList = Notification<ThreadTrackingInfo, details::NotificationStrategyThreadSafe>;

        std::atomic<bool> g_enabled{false};
        int g_counter = 0;

        TrackerList& GetState()
        {
            static TrackerList* g_p = nullptr;
            static std::once_flag once;
            // Built once even when threads race here, and never deleted, so trackers destroyed at
            // process exit can still reach it.
            std::call_once(once, []() { g_p = new TrackerList(); });
            return *g_p;
        }

        // Reports its own construction and destruction when observers were wanted at construction.
        class ThreadTracker
        {
        public:
            // Copied so that the two reports stay paired: an observer added later gets no end
            // report from a tracker that announced no beginning.
            ThreadTracker() : m_enabled(g_enabled)
            {
                ++g_counter;
                if (m_enabled)
                {
                    GetState().NotifyAll(ThreadTrackingInfo{true});
                }
            }

            ~ThreadTracker()
            {
                if (m_enabled)
                {
                    GetState().NotifyAll(ThreadTrackingInfo{false});
                }
            }

            ThreadTracker(const ThreadTracker&) = delete;
            ThreadTracker& operator=(const ThreadTracker&) = delete;

        private:
            bool m_enabled;
        };

        ThreadTracker g_tracker;
    }  // namespace

    NotificationHandle AddThreadTracker(const boost::function<void(const ThreadTrackingInfo&)>& fn)
    {
        g_enabled = true;
        return GetState().CreateHandle(fn);
    }
}  // namespace Utils
