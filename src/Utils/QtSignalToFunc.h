#pragma once

// Small adapters between Qt signals and plain functions.

#include <string>

#include <boost/function.hpp>

#include <QMetaMethod>
#include <QMetaObject>
#include <QObject>

namespace Utils
{
    // A QObject (no parent) whose slot Slot() calls a function; for connecting a Qt signal to a
    // function with Qt's own connect. An empty function is the hard assertion "m_fn".
    class QtObjWithSlot : public QObject
    {
        Q_OBJECT

    public:
        explicit QtObjWithSlot(const boost::function<void()>& fn);

    public Q_SLOTS:
        void Slot();

    private:
        const boost::function<void()> m_fn;
    };

    // Connects the signal of source named signalMethod (the name without parameters) to a
    // function, queued: the function runs from the event loop of this object's thread (the
    // creating thread) after the signal. The connection lasts as long as this object.
    class QtSignalToFunc : public QObject
    {
        Q_OBJECT

    public:
        // Hard assertions: "m_fn" for an empty function, "!signalMethod.empty()" for an empty name,
        // "Method not found: ..." / "Duplicate method: ..." (FindMethod), "m_connection" when Qt
        // refuses the connection.
        QtSignalToFunc(QObject& source, const std::string& signalMethod, const boost::function<void()>& fn);
        ~QtSignalToFunc() override;

        // The one method of obj's class, inherited ones included, whose name (without parameters)
        // is name, byte for byte. None is the hard assertion "Method not found: <name>", more than
        // one (overloads, or parameters with defaults) "Duplicate method: <name>".
        static QMetaMethod FindMethod(QObject& obj, const std::string& name);

    private Q_SLOTS:
        void OnAction();

    private:
        const boost::function<void()> m_fn;
        QMetaObject::Connection m_connection;
    };
}  // namespace Utils
