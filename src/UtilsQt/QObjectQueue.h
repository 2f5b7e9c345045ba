#pragma once

#include <deque>

#include <boost/function.hpp>

#include <QObject>
#include <QTimer>
#include <QtGlobal>

namespace UtilsQt
{
    // The state of a timer-driven queue of functions on a Qt thread. It has no operations and
    // nothing uses it.
    class QObjectQueue : public QObject
    {
    public:
        struct QQueueItem
        {
            boost::function<void()> m_fn;
            qint64 m_value;
        };

    private:
        QTimer m_timer;
        std::deque<QQueueItem> m_queue;
    };
}  // namespace UtilsQt
