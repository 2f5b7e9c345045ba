#include "Utils/DelayInit.h"

#include <algorithm>

#include <QMutex>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    namespace
    {
        // Built on first use and never destroyed: a static object of another source file may
        // take it during static initialisation, and Qt may report messages during exit.
        QMutex& GlobalMutex()
        {
            static QMutex* const pMutex = new QMutex(QMutex::Recursive);
            return *pMutex;
        }

        // Clears the running mark also when an initialiser throws.
        class RunningMark
        {
        public:
            explicit RunningMark(bool& flag) : m_flag(flag) { m_flag = true; }
            ~RunningMark() { m_flag = false; }
            RunningMark(const RunningMark&) = delete;
            RunningMark& operator=(const RunningMark&) = delete;

        private:
            bool& m_flag;
        };
    }  // namespace

    DelayInitHost& DelayInitHost::Inst()
    {
        static DelayInitHost host;
        return host;
    }

    void DelayInitHost::Register(const boost::function<void()>& f, int priority)
    {
        RUV_ASSERT(f);
        // The walk of DoInit runs over the list as it stood; a new entry would never run.
        RUV_ASSERT_MSG(!m_running, "Register during DoInit");
        m_list.emplace_back(f, priority);
    }

    void DelayInitHost::DoInit()
    {
        RUV_ASSERT(!m_initDone);
        {
            RunningMark mark(m_running);
            std::sort(m_list.begin(), m_list.end(),
                      [](const auto& a, const auto& b) { return a.second < b.second; });
            for (const auto& entry : m_list)
                entry.first();
        }
        while (!m_list.empty())
            m_list.pop_back();
        m_initDone = true;
    }

    void GlobalMutextLock()
    {
        GlobalMutex().lock();
    }

    void GlobalMutextUnlock()
    {
        GlobalMutex().unlock();
    }
}  // namespace Utils
