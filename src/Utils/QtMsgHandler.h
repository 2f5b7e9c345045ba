#pragma once

// Hooks into Qt's process-wide message handler. Each QtMsgHandler object receives every Qt message
// (qDebug, qWarning, Qt's own warnings...) while it lives, in registration order, until a hook
// answers Handled. With no hook registered, messages go to the handler Qt had before.
//
// Registration, removal and every dispatch run under the global recursive mutex (DelayInit.h):
// a hook delays every other thread's Qt messages while it runs. A hook may add or remove hooks;
// those are not called by the running dispatch. (A Qt message emitted inside a hook does not come
// back to the hooks: Qt writes it to standard error itself.)

#include <boost/function.hpp>

#include <QString>
#include <QtGlobal>

class QMessageLogContext;

namespace Utils
{
    class QtMsgHandler
    {
    public:
        struct Msg
        {
            QtMsgType type;
            const QMessageLogContext* m_pContext;  // valid only during the hook call
            QString text;

            // "file:line function", either part may be missing; empty without file and function.
            QString Location() const;
            QString Category() const;
        };

        enum HookResult
        {
            Handled = 0,  // no later hook sees the message
            PassOn = 1,
        };

        using CallbackFn = boost::function<HookResult(const Msg&)>;

        // Any thread. An empty function is a hard assertion.
        explicit QtMsgHandler(const CallbackFn& fn);
        ~QtMsgHandler();
        QtMsgHandler(const QtMsgHandler&) = delete;
        QtMsgHandler& operator=(const QtMsgHandler&) = delete;
    };
}  // namespace Utils
