/*
 * Runs the one thread on which the Qt-side halves of sockets and servers live, and keeps their
 * statistics. The first GetThreadApi makes a Thread, whose runner builds a ThreadApiImpl on the
 * new thread and leaves a cross-thread reference to it. Calls through that reference are queued
 * there; they create children, which the root object owns until RemoveFn or its own destruction.
 * FinalizeThreadApi lets queued work finish, stops the thread and returns the statistics, which
 * are complete only once the root object's destructor has run. A QCoreApplication must exist when
 * the thread is started.
 */
#include "OxWebSock/details/ThreadApi.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include "OxWebSock/details/RawConfig.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/QtHelpers.h"
#include "UtilsQt/QtCrossThreadRef.h"
#include "UtilsQt/ThreadRunner.h"

namespace OxWebSock
{
    namespace
    {
        const char* const c_keepAliveKey = "OxWebSockThreadKeepAliveTimerMs";
        const OxLogV2::Tag g_threadDebugTag("ThreadDebug", OxLogV2::KnownLogLevel::User);
        const OxLogV2::Tag g_statsTag("Stats", OxLogV2::KnownLogLevel::Warning);

        std::string ElementText(const char* label, const DetailStats::Element& e)
        {
            const std::string prefix = std::string(label) + ": ";
            if (e.Empty())
            {
                return prefix + "n/a";
            }
            return prefix + " count " + std::to_string(e.Count()) + ", total " +
                   Utils::PrefixFormat(e.Sum(), 1024, 1, "%1%2").toStdString() + ", avg " +
                   std::to_string(e.Average()) + ", min " + std::to_string(e.Min()) + ", max " +
                   std::to_string(e.Max());
        }

        // The root object of the WebSocket thread: makes and owns the Qt-side halves.
        class ThreadApiImpl : public QObject, public details::IThreadApi, public details::IParentApi
        {
        public:
            using CurrObjCounterFn = boost::function<void(int)>;

            // The statistics belong to the Thread object, which outlives this one, so what the
            // destructor writes can still be read after the thread has ended.
            ThreadApiImpl(QObject* parent, WorkStats& stats, const CurrObjCounterFn& counterFn)
                : QObject(parent), m_stats(stats), m_counterFn(counterFn), m_log(details::LogNode(), "QApi", false, 16),
                  m_runner(std::make_unique<UtilsQt::CtFuncRunner>(nullptr))
            {
                RUV_ASSERT(m_counterFn);
            }

            // The order matters. The log line and m_objectsLeft need the child list before it is
            // emptied; the host and the runner go next, so that no call arrives while children are
            // being destroyed. The children are erased from the front because a vector does not
            // promise an order when it destroys its elements, while this loop follows creation
            // order.
            ~ThreadApiImpl() override
            {
                LogExitInfo();
                m_stats.m_isInitialized = true;
                m_stats.m_objectsLeft = m_objects.size();
                m_host.DoDestroy(Utils::AnyValueHolder());
                m_runner.reset();
                while (!m_objects.empty())
                {
                    m_objects.erase(m_objects.begin());
                }
            }

            Utils::CtRef<details::IThreadApi*> MakeRef() { return m_host.MakeRef<details::IThreadApi*>(this); }

            // IThreadApi
            void CreateWebSocket(const details::WebSockOwnerRef& owner, const WebSockOptions& options) override
            {
                // Capturing by reference is enough, since CreateChild calls the function before it
                // returns.
                CreateChild([&]() { return details::CreateClientSockHalf(owner, options, *this); });
            }

            void CreateWebSocketServer(const details::WebSockSrvOwnerRef& owner,
                                       const WebSockSrvOptions& options) override
            {
                CreateChild([&]() { return details::CreateServerHalf(owner, options, *this); });
            }

            // IParentApi
            // Always deferred to a queued call of this thread: the request usually arrives from
            // inside the child itself (its references' release function runs on the child's own
            // runner, or a server refuses to start in its constructor), and the child must not be
            // destroyed under its own feet.
            void RemoveFn(QObject* obj) override
            {
                RUV_ASSERT(obj != nullptr);
                m_runner->RunAsync([this, obj]() { DoRemove(obj); });
            }

            void SyncCreateChild(const SyncCreateChildFn& fn) override { CreateChild(fn); }

            DetailStats& GetStats() override { return m_stats.m_details; }

        private:
            void CreateChild(const SyncCreateChildFn& fn)
            {
                // The count is raised before the child is built, so it already covers the child
                // during construction: with two children it reports 3, and goes back to 2 if fn
                // returns null. After a success it is right as it stands and is not reported
                // again.
                m_counterFn(static_cast<int>(m_objects.size() + 1));
                m_creating = true;
                QObject* obj = fn();
                m_creating = false;
                if (obj == nullptr)
                {
                    m_log("child not made: its owner is gone");
                    m_counterFn(static_cast<int>(m_objects.size()));
                    return;
                }
                // Ownership starts here. A child that asked for its removal inside its constructor
                // is not yet in the list at that time; the queued DoRemove runs after this line
                // and finds it.
                m_objects.emplace_back(obj);
                m_everCreated = true;
            }

            // Expects a pointer that is in the list; a second removal of the same child would fail
            // the assertion. The child is destroyed by the erase, so the lower count is reported
            // only after its destructor has finished.
            void DoRemove(QObject* p)
            {
                RUV_ASSERT(p != nullptr);
                auto it = std::find_if(m_objects.begin(), m_objects.end(),
                                       [p](const std::unique_ptr<QObject>& o) { return o.get() == p; });
                RUV_ASSERT_MSG(it != m_objects.end(), "Utils::PtrContainerRemove(m_objects, p)");
                m_objects.erase(it);
                m_counterFn(static_cast<int>(m_objects.size()));
            }

            void LogExitInfo()
            {
                if (!m_everCreated)
                {
                    m_log(OxLogV2::g_info, "dtor: {}", "exit success");
                }
                else if (m_objects.empty())
                {
                    m_log(g_statsTag, "dtor: {}", "exit success; stats " + m_stats.m_details.ToString());
                }
                else
                {
                    m_log(OxLogV2::g_warning, "dtor: {}",
                          "m_sockets isn't empty '" + std::to_string(m_objects.size()) + "'; stats " +
                              m_stats.m_details.ToString());
                }
            }

            WorkStats& m_stats;
            CurrObjCounterFn m_counterFn;
            OxLogV2::OxLazyLog m_log;
            std::vector<std::unique_ptr<QObject>> m_objects;  // creation order
            std::unique_ptr<UtilsQt::CtFuncRunner> m_runner;
            bool m_creating = false;
            bool m_everCreated = false;
            Utils::CtRefImpl::CrossThreadRefHostEx<true> m_host{*this};  // last: stops calls first
        };

        // The running thread: made by the first GetThreadApi, destroyed by FinalizeThreadApi.
        class Thread
        {
        public:
            Thread()
            {
                // The runner's constructor returns after SetUp has run on the new thread, so m_ref
                // can be checked right below.
                m_thread = std::make_unique<UtilsQt::ThreadRunner>(
                    [this](QObject& root) { SetUp(root); },
                    UtilsQt::ThreadRunner::Profile("OxWebSock", true, QThread::InheritPriority, false));
                RUV_ASSERT_MSG(m_ref.Alive(), "m_ref");
                m_appConn = QObject::connect(QCoreApplication::instance(), &QObject::destroyed,
                                             [this]() { OnAppExit(); });
                RUV_ASSERT_MSG(static_cast<bool>(m_appConn), "conn");
            }

            ~Thread()
            {
                // The connection's lambda holds this pointer, so it must be cut before the object
                // goes. After FinalizeThreadApi the thread is already stopped and this is all that
                // is left to do.
                QObject::disconnect(m_appConn);
                if (m_thread)
                {
                    StopThread();
                }
            }

            Utils::CtRef<details::IThreadApi*> Ref() const { return m_ref; }

            void StopThread()
            {
                RUV_ASSERT_MSG(m_thread, "m_thread");
                if (QCoreApplication::instance() == nullptr)
                {
                    OxLogV2::RootNode().Add(OxLogV2::g_error, "Stopping OxWebSock thread w/o QtApp instance!!");
                }
                // Waits for the thread's end, and with it for the ThreadApiImpl destructor that
                // completes m_stats. A missing application is logged above but does not prevent
                // the stop.
                m_thread.reset();
            }

            const WorkStats& Stats() const { return m_stats; }

        private:
            // Runs on the new thread. The root object owns the ThreadApiImpl as its Qt parent, so
            // the end of the root is also what destroys it.
            void SetUp(QObject& root)
            {
                StartKeepAlive(root);
                auto* api = new ThreadApiImpl(&root, m_stats, [this](int n) { OnSockCount(n); });
                m_ref = api->MakeRef();
            }

            // Reads nothing without a configuration; a bad value is a warning, never a stop.
            static void StartKeepAlive(QObject& root)
            {
                const boost::optional<std::string> text = details::ProcessRawValue(c_keepAliveKey);
                if (!text)
                {
                    return;
                }
                bool ok = false;
                // Surrounding blanks are allowed: " 500 " gives 500, while "5s" fails and is
                // warned about. Zero or a negative number turns the timer off without a message.
                const int ms = QString::fromStdString(*text).trimmed().toInt(&ok);
                if (!ok)
                {
                    details::LogNode().Add(OxLogV2::g_warning, "config.ini: {} '{}' is not a whole number; ignored",
                                           c_keepAliveKey, *text);
                    return;
                }
                if (ms <= 0)
                {
                    return;
                }
                details::LogNode().Add(OxLogV2::g_info, "Use KeepAlive timer, interval {} ms", ms);
                auto* timer = new QTimer(&root);
                // A single-shot timer restarted by its own handler counts each interval from the
                // moment the handler ran, so a busy thread does not face a backlog of ticks.
                timer->setSingleShot(true);
                timer->setInterval(ms);
                QObject::connect(timer, &QTimer::timeout, timer, [timer]() {
                    details::LogNode().Add(OxLogV2::g_info, "alive!");
                    timer->start();
                });
                timer->start();
            }

            void OnSockCount(int n)
            {
                details::LogNode().Add(g_threadDebugTag, "OnSockCount: {}", n);
                // Written on the WebSocket thread and read by OnAppExit on the thread that
                // destroys the application, hence the atomic.
                m_objCount.store(n);
            }

            void OnAppExit()
            {
                details::LogNode().Add(g_threadDebugTag, "OnAppExit");
                const int n = m_objCount.load();
                if (n != 0)
                {
                    OxLogV2::RootNode().Add(OxLogV2::g_error, "Destroying QtApp with sockets: {}!!", n);
                }
            }

            std::atomic<int> m_objCount{0};
            // Declared before m_thread, as m_ref is, so both exist before the new thread writes to
            // them and are destroyed after it.
            WorkStats m_stats;
            Utils::CtRef<details::IThreadApi*> m_ref;
            std::unique_ptr<UtilsQt::ThreadRunner> m_thread;
            QMetaObject::Connection m_appConn;
        };

        // The layer's own lock, not the process-wide one: the start waits for the new thread's
        // set-up and the stop for the thread's end while holding it, and the Qt message hook,
        // which any Qt call on the WebSocket thread may reach, takes the process-wide lock.
        std::recursive_mutex& ThreadMutex()
        {
            static std::recursive_mutex mutex;
            return mutex;
        }

        // Guarded by ThreadMutex. Null before the first GetThreadApi and again after
        // FinalizeThreadApi, so a later GetThreadApi starts a new thread with new statistics.
        std::unique_ptr<Thread> g_thread;
    }  // namespace

    std::string DetailStats::ToString() const
    {
        return "Srv: " + std::to_string(m_srv) + "; RegularWs: " + std::to_string(m_regularWs) +
               "; IncomingWs: " + std::to_string(m_incomingWs) + "\n" + ElementText("SendText", m_sendText) + "\n" +
               ElementText("SendBin", m_sendBin) + "\n" + ElementText("RecvText", m_recvText) + "\n" +
               ElementText("RecvBin", m_recvBin);
    }

    // The qualified name is needed: without it this function would call itself.
    WorkStats FinalizeThreadApi() { return details::FinalizeThreadApi(); }

    namespace details
    {
        const OxLogV2::Log& LogNode()
        {
            static OxLogV2::Log node(OxLogV2::RootNode(), "OxWebSock");
            return node;
        }

        WebSockLog::WebSockLog(const std::string& name) : OxLogV2::OxLazyLog(LogNode(), name, true, 16) {}

        Utils::CtRef<IThreadApi*> GetThreadApi()
        {
            RUV_ASSERT_MSG(QCoreApplication::instance() != nullptr, "QCoreApplication::instance()");
            std::lock_guard<std::recursive_mutex> lock(ThreadMutex());
            if (!g_thread)
            {
                g_thread = std::make_unique<Thread>();
            }
            // Returns a copy that may be kept after the lock is released; once the thread is
            // finalized, calls through it are dropped.
            return g_thread->Ref();
        }

        WorkStats FinalizeThreadApi()
        {
            std::lock_guard<std::recursive_mutex> lock(ThreadMutex());
            if (!g_thread)
            {
                // Without a running thread, as on a second call in a row, the caller gets
                // default-made statistics.
                return WorkStats();
            }
            if (QCoreApplication::instance() != nullptr)
            {
                const Utils::CtRef<IThreadApi*> ref = g_thread->Ref();
                // A socket or server released just before queues its removal in two further steps
                // there; each round waits for what was queued before it, so three let those run and
                // the object is not counted as left.
                for (int round = 0; round < 3; ++round)
                {
                    RUV_ASSERT_MSG(ref.CompleteAllPendings(), "ref.CompleteAllPendings()");
                }
            }
            // The explicit stop comes before the reset because the statistics live inside the
            // Thread object: the stop completes them, the copy below saves them, and only then is
            // the object destroyed.
            g_thread->StopThread();
            RUV_ASSERT_MSG(g_thread->Stats().m_isInitialized, "m_stats.m_isInitialized");
            const WorkStats result = g_thread->Stats();
            g_thread.reset();
            return result;
        }
    }  // namespace details
}  // namespace OxWebSock
