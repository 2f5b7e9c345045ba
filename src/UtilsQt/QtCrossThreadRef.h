#pragma once

// The Qt back end of cross-thread references (Utils/CrossThreadRef.h): a host made over a QObject
// posts its calls through a CtFuncRunner child of that object, so they run on the object's thread,
// in posting order, from its event loop.
//     class QtSide : public QObject, public IQtSide
//     {
//         Utils::CtRefImpl::CrossThreadRefHostEx<true> m_host{*this};
//     };

#include <boost/function.hpp>

#include <QMetaType>
#include <QObject>

#include "Utils/CrossThreadRef.h"
#include "Utils/ZombieDetector.h"

// A function travels to another thread inside a queued signal.
Q_DECLARE_METATYPE(boost::function<void()>)

namespace UtilsQt
{
    // Runs functions on its own thread (the thread it was created on), in posting order, from that
    // thread's event loop. Functions posted after the loop has quit never run; destroying the
    // runner discards the ones still queued for it.
    class CtFuncRunner : public QObject
    {
        Q_OBJECT

    public:
        // On the thread the functions are to run on; parent may be null.
        explicit CtFuncRunner(QObject* parent);

        // Any thread. An empty function is the hard assertion "fn"; a destroyed runner is caught
        // by its zombie detector.
        void RunAsync(const boost::function<void()>& fn);

    Q_SIGNALS:
        void SignalRunAsync(const boost::function<void()>& fn);

    private Q_SLOTS:
        // On the runner's thread ("QThread::currentThread() == this->thread()").
        void Fire(const boost::function<void()>& fn);

    private:
        Utils::ZombieDetector m_zombie;
    };

    // Creates a CtFuncRunner child of object (it lives on the object's thread and dies with it) and
    // returns a posting function that hands each call ("fn") to its RunAsync.
    Utils::CtRefImpl::PutMsgFn CreateRunner(QObject& object);
}  // namespace UtilsQt

namespace Utils
{
    // The posting function of a QObject host: UtilsQt::CreateRunner(object).
    CtRefImpl::PutMsgFn operator<<(const CrossThreadSpecStream&, QObject& object);
}  // namespace Utils
