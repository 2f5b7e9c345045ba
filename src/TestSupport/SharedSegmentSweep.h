#pragma once

// Removes what a test's QSharedMemory segments may leave in the system when a process that held
// them was killed: the segment itself once nobody is attached any more, and the system semaphore
// that Qt keeps beside each segment (its creator removes it only when it ends normally). Both
// are keyed by files in the temporary folder, which a test program keeps to itself.
//     TestSupport::SharedSegmentSweep sweep(name);   // before the segment is made; sweeps at its end

#include <string>

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

namespace TestSupport
{
    class SharedSegmentSweep
    {
    public:
        explicit SharedSegmentSweep(std::string name) : m_name(std::move(name)) {}
        ~SharedSegmentSweep()
        {
            const QString key = QString::fromStdString(m_name);
            {
                // Attaching and detaching as the last user removes the segment.
                QSharedMemory segment(key);
                if (segment.attach())
                    segment.detach();
            }
            // Taking the semaphore over as its creator removes it with its key file.
            QSystemSemaphore semaphore(key, 1, QSystemSemaphore::Create);
        }
        SharedSegmentSweep(const SharedSegmentSweep&) = delete;
        SharedSegmentSweep& operator=(const SharedSegmentSweep&) = delete;

        const std::string& Name() const { return m_name; }

    private:
        const std::string m_name;
    };
}  // namespace TestSupport
