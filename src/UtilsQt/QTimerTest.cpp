/*
 * Checks that a Qt timer fires on a runner's thread.
 */
#include "UtilsQt/QTimerTest.h"

#include <QObject>
#include <QThread>
#include <QTimer>

#include "OxLogV2/Log.h"
#include "RUV/ErrorsSubsystem.h"
#include "UtilsQt/ThreadRunner.h"

namespace UtilsQt
{
    void QTimerTest::Exec()
    {
        const ThreadRunner::RunFn body = [](QObject& root) {
            QTimer::singleShot(100, &root, []() {
                QThread* p = QThread::currentThread();
                RUV_ASSERT(p);
                p->quit();
                OxLogV2::RootNode().Add(OxLogV2::g_info, "QTimerTest");
            });
        };
        // The runner is not told to quit on destruction, so its destructor waits here until the
        // timer's callback has ended the loop.
        ThreadRunner runner(body, ThreadRunner::Profile("QTimerTest", false, QThread::InheritPriority));
    }
}  // namespace UtilsQt
