/*
 * Carries functions to a QObject's thread through a queued signal. The posting function made by
 * CreateRunner calls RunAsync, which emits the signal; Qt stores a copy of the function in an
 * event for the runner's thread, and Fire runs it there.
 */
#include "UtilsQt/QtCrossThreadRef.h"

#include <QThread>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/DelayInit.h"

namespace UtilsQt
{
    namespace
    {
        void RegisterFunctionMetaType() { qRegisterMetaType<boost::function<void()>>("boost::function<void ()>"); }

        struct MetaTypeInit
        {
            // Runs during static initialisation, so it just hands the registration to the deferred
            // initialisers.
            MetaTypeInit() { Utils::DelayInitHost::Inst().Register(&RegisterFunctionMetaType, 0); }
        } g_metaTypeInit;
    }  // namespace

    CtFuncRunner::CtFuncRunner(QObject* parent) : QObject(parent)
    {
        // Also here, for a program that never ran the deferred initialisers: an unregistered
        // argument type would make Qt drop every queued call with only a warning.
        RegisterFunctionMetaType();
        // Queued explicitly, so a function posted from the runner's own thread also waits for the
        // event loop instead of running inside RunAsync.
        const QMetaObject::Connection c =
            connect(this, &CtFuncRunner::SignalRunAsync, this, &CtFuncRunner::Fire, Qt::QueuedConnection);
        RUV_ASSERT(c);
    }

    void CtFuncRunner::RunAsync(const boost::function<void()>& fn)
    {
        RUV_ASSERT(fn);
        m_zombie.AssertAlive("CtFuncRunner::RunAsync");
        Q_EMIT SignalRunAsync(fn);
    }

    void CtFuncRunner::Fire(const boost::function<void()>& fn)
    {
        RUV_ASSERT(fn);
        m_zombie.AssertAlive("CtFuncRunner::Fire");
        RUV_ASSERT(QThread::currentThread() == this->thread());
        fn();
    }

    Utils::CtRefImpl::PutMsgFn CreateRunner(QObject& object)
    {
        CtFuncRunner* const runner = new CtFuncRunner(&object);
        // Holds a bare pointer: object owns the runner, and this function does not keep it alive.
        return [runner](const boost::function<void()>& fn) {
            RUV_ASSERT(fn);
            runner->RunAsync(fn);
        };
    }
}  // namespace UtilsQt

namespace Utils
{
    CtRefImpl::PutMsgFn operator<<(const CrossThreadSpecStream&, QObject& object) { return UtilsQt::CreateRunner(object); }
}  // namespace Utils
