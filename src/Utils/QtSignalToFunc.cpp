/*
 * Runs a plain function when a Qt signal fires, with both ends of the connection looked up by name
 * at run time. The QtSignalToFunc constructor resolves its own slot and the source's signal
 * through FindMethod and keeps the connection handle, which the destructor cuts. In between, the
 * event loop brings each emission to OnAction, which calls the stored function.
 */
#include "Utils/QtSignalToFunc.h"

#include <boost/optional.hpp>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    QtObjWithSlot::QtObjWithSlot(const boost::function<void()>& fn) : QObject(nullptr), m_fn(fn) { RUV_ASSERT(m_fn); }

    void QtObjWithSlot::Slot() { m_fn(); }

    QtSignalToFunc::QtSignalToFunc(QObject& source, const std::string& signalMethod, const boost::function<void()>& fn)
        : QObject(nullptr), m_fn(fn)
    {
        RUV_ASSERT(m_fn);
        RUV_ASSERT(!signalMethod.empty());
        // The slot is found by its text, so renaming OnAction still compiles and then fails here.
        const QMetaMethod slot = FindMethod(*this, "OnAction");
        const QMetaMethod signal = FindMethod(source, signalMethod);
        m_connection = connect(&source, signal, this, slot, Qt::QueuedConnection);
        RUV_ASSERT(m_connection);
    }

    QtSignalToFunc::~QtSignalToFunc() { disconnect(m_connection); }

    QMetaMethod QtSignalToFunc::FindMethod(QObject& obj, const std::string& name)
    {
        const QMetaObject* p = obj.metaObject();
        RUV_ASSERT(p != 0);
        boost::optional<QMetaMethod> found;
        // Inherited methods count too: QObject lists "destroyed" with and without its argument, so
        // that name ends in the duplicate assertion.
        for (int i = 0; i < p->methodCount(); ++i)
        {
            const QMetaMethod m = p->method(i);
            RUV_ASSERT(m.isValid());
            const QByteArray methodName = m.name();
            if (methodName.size() != static_cast<int>(name.size()) ||
                name.compare(0, name.size(), methodName.constData(), static_cast<std::size_t>(methodName.size())) != 0)
            {
                continue;
            }
            if (found)
            {
                RUV_ASSERT_MSG(false, "Duplicate method: " + name);
            }
            found = m;
        }
        if (!found)
        {
            RUV_ASSERT_MSG(false, "Method not found: " + name);
        }
        return *found;
    }

    void QtSignalToFunc::OnAction() { m_fn(); }
}  // namespace Utils
