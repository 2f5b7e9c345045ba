/*
 * Lets several QtMsgHandler objects hook into Qt's single message handler. The first one
 * constructed installs a shared Dispatcher, which stays installed after the last hook is gone.
 * Each message passes through the static Handle to Dispatch, which offers it to the hooks in order
 * of registration until one returns something other than PassOn. The list and the dispatcher's
 * creation are guarded by the global mutex, which is also held while hooks run.
 */
#include "Utils/QtMsgHandler.h"

#include <algorithm>
#include <vector>

#include <QMessageLogContext>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/DelayInit.h"

namespace Utils
{
    namespace
    {
        class Dispatcher
        {
        public:
            struct Entry
            {
                QtMsgHandler* owner;
                QtMsgHandler::CallbackFn fn;
                // Tells registrations apart when a new hook takes the address of a removed one.
                unsigned long long serial;
            };

            // Installs the dispatcher in Qt; under the global mutex.
            Dispatcher() : m_prev(qInstallMessageHandler(&Dispatcher::Handle))
            {
                // Qt hands back its default handler when no other was installed, so there is a
                // handler to forward to.
                RUV_ASSERT(m_prev);
            }

            void Add(QtMsgHandler* pOwner, const QtMsgHandler::CallbackFn& fn)
            {
                RUV_ASSERT(pOwner && fn);
                GlobalMutexLocker lock;
                auto i = Find(pOwner);
                // An owner may be registered only once, since Remove finds the entry by owner
                // alone.
                RUV_ASSERT(i == m_list.end());
                m_list.push_back(Entry{pOwner, fn, ++m_lastSerial});
            }

            void Remove(QtMsgHandler* pOwner)
            {
                // Waits for a dispatch running on another thread, so once this returns no other
                // thread is still inside the removed callback.
                GlobalMutexLocker lock;
                auto i = Find(pOwner);
                RUV_ASSERT(i != m_list.end());
                m_list.erase(i);
            }

            static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text);

        private:
            std::vector<Entry>::iterator Find(QtMsgHandler* pOwner)
            {
                RUV_ASSERT(pOwner != 0);
                return std::find_if(m_list.begin(), m_list.end(),
                                    [pOwner](const Entry& e) { return e.owner == pOwner; });
            }

            void Dispatch(QtMsgType type, const QMessageLogContext& context, const QString& text);

            std::vector<Entry> m_list;
            QtMessageHandler m_prev;
            unsigned long long m_lastSerial = 0;
        };

        Dispatcher* g_pHandler = nullptr;

        void Dispatcher::Handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
        {
            // A message arriving from another thread during installation waits here until the
            // constructor of QtMsgHandler has set g_pHandler; without the lock the assertion could
            // fail.
            GlobalMutexLocker lock;
            RUV_ASSERT(g_pHandler);
            g_pHandler->Dispatch(type, context, text);
        }

        void Dispatcher::Dispatch(QtMsgType type, const QMessageLogContext& context, const QString& text)
        {
            if (m_list.empty())
            {
                // The previous handler gets messages only while no hook is registered; one that
                // every hook passes on is not forwarded to it.
                m_prev(type, context, text);
                return;
            }
            // A hook may add or remove hooks (on this thread: the mutex is recursive). Walk the
            // registrations present now and skip those gone by the time their turn comes.
            std::vector<unsigned long long> serials;
            serials.reserve(m_list.size());
            for (const auto& entry : m_list)
                serials.push_back(entry.serial);
            // With serials 1, 2 and 3, if hook 1 removes 2 and adds 4, this message goes on to 3
            // only; 4 sees the next message.
            for (const unsigned long long serial : serials)
            {
                auto i = std::find_if(m_list.begin(), m_list.end(),
                                      [serial](const Entry& e) { return e.serial == serial; });
                if (i == m_list.end())
                    continue;
                // Copied because the hook may remove itself or add others, which would destroy or
                // move the entry during the call.
                const QtMsgHandler::CallbackFn fn = i->fn;
                // Holds only a pointer to Qt's context, so a hook must not use the message's
                // context after it returns.
                const QtMsgHandler::Msg msg{type, &context, text};
                if (fn(msg) != QtMsgHandler::PassOn)
                    break;
            }
        }
    }  // namespace

    QtMsgHandler::QtMsgHandler(const CallbackFn& fn)
    {
        {
            GlobalMutexLocker lock;
            if (!g_pHandler)
                g_pHandler = new Dispatcher;
        }
        g_pHandler->Add(this, fn);
    }

    QtMsgHandler::~QtMsgHandler()
    {
        RUV_ASSERT(g_pHandler != 0);
        g_pHandler->Remove(this);
    }

    QString QtMsgHandler::Msg::Location() const
    {
        RUV_ASSERT(m_pContext != 0);
        QString result;
        // Qt leaves file and function null in release builds unless QT_MESSAGELOGCONTEXT is
        // defined, so either part may be absent and the result may be empty.
        if (m_pContext->file)
            result = QStringLiteral("%1:%2").arg(QString::fromUtf8(m_pContext->file),
                                                 QString::number(m_pContext->line));
        if (m_pContext->function)
        {
            if (!result.isEmpty())
                result += QLatin1Char(' ');
            result += QString::fromUtf8(m_pContext->function);
        }
        return result;
    }

    QString QtMsgHandler::Msg::Category() const
    {
        RUV_ASSERT(m_pContext != 0);
        return m_pContext->category ? QString::fromUtf8(m_pContext->category) : QString();
    }
}  // namespace Utils
