/*
 * Exercises the dispatcher that hands Qt's log messages to a chain of hooks. A hook is active from
 * its construction to its destruction, and hooks are asked in the order they were constructed
 * until one answers Handled. The handler Qt had before gets messages only while no hook exists, so
 * the fixture installs a recording one ahead of the first hook. The tests emit messages with
 * qWarning and its relatives and compare what the hooks and the previous handler saw.
 */
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QMessageLogContext>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include "Utils/QtMsgHandler.h"

// GoogleTest finds this by argument-dependent lookup, so it must stand in the global namespace,
// where QString lives. It makes failed comparisons readable.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace
{
    using Utils::QtMsgHandler;

    // Stands for the handler Qt had before the dispatcher was installed.
    QStringList g_previous;

    void RecordPrevious(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        g_previous << text;
    }

    class QtMsgHandlerTest : public testing::Test
    {
    protected:
        // The static makes the installation happen once per process. Doing it for each test would
        // push out a dispatcher that is already in place.
        void SetUp() override
        {
            // Before the first hook of the process creates the dispatcher.
            static const bool installed = (qInstallMessageHandler(&RecordPrevious), true);
            (void)installed;
            // The list is global, so entries of earlier tests have to go.
            g_previous.clear();
        }

        // A hook that records "<tag>:<text>" and answers result.
        QtMsgHandler::CallbackFn Recorder(const QString& tag, QtMsgHandler::HookResult result)
        {
            // The tag and the answer are copied into the hook, but m_seen is reached through the
            // fixture, so a hook must not outlive its test.
            return [this, tag, result](const QtMsgHandler::Msg& msg) {
                m_seen << tag + ":" + msg.text;
                return result;
            };
        }

        QStringList m_seen;
    };

    TEST_F(QtMsgHandlerTest, HooksSeeMessagesInOrderUntilOneHandlesThem)
    {
        qWarning("before");
        EXPECT_EQ(QStringList{"before"}, g_previous);

        {
            QtMsgHandler first(Recorder("1", QtMsgHandler::PassOn));
            QtMsgHandler second(Recorder("2", QtMsgHandler::PassOn));
            qWarning("both");
            EXPECT_EQ((QStringList{"1:both", "2:both"}), m_seen);

            m_seen.clear();
            {
                // Stands third in the chain. Its answer ends the dispatch, so hook "3" behind it
                // never sees "stop".
                QtMsgHandler handling(Recorder("h", QtMsgHandler::Handled));
                QtMsgHandler last(Recorder("3", QtMsgHandler::PassOn));
                qWarning("stop");
                EXPECT_EQ((QStringList{"1:stop", "2:stop", "h:stop"}), m_seen);
            }
            m_seen.clear();
            qWarning("again");
            EXPECT_EQ((QStringList{"1:again", "2:again"}), m_seen);
        }
        // Even "both" and "again", which every hook passed on, did not reach the previous handler:
        // one existing hook is enough to keep it out.
        EXPECT_EQ(QStringList{"before"}, g_previous);

        // With every hook gone, the previous handler gets the messages again.
        qWarning("after");
        EXPECT_EQ((QStringList{"before", "after"}), g_previous);
    }

    // qFatal is left out, as Qt ends the process after such a message.
    TEST_F(QtMsgHandlerTest, MessageCarriesTypeAndContext)
    {
        std::vector<QtMsgType> types;
        QString location;
        QtMsgHandler hook([&](const QtMsgHandler::Msg& msg) {
            types.push_back(msg.type);
            location = msg.Location();
            return QtMsgHandler::Handled;
        });
        qDebug("d");
        qWarning("w");
        qCritical("c");
        EXPECT_EQ((std::vector<QtMsgType>{QtDebugMsg, QtWarningMsg, QtCriticalMsg}), types);
#ifndef QT_NO_MESSAGELOGCONTEXT
        // Location is read inside the hook, while the context of the message still exists; the
        // text checked here belongs to the last message.
        EXPECT_TRUE(location.contains("QtMsgHandler_test.cpp:")) << location.toStdString();
#endif
    }

    TEST_F(QtMsgHandlerTest, HookMayEmitAddAndRemoveHooksDuringADispatch)
    {
        // Both pointers are declared before the changer, whose callback refers to them, so they
        // are destroyed after it.
        std::unique_ptr<QtMsgHandler> removed(new QtMsgHandler(Recorder("removed", QtMsgHandler::PassOn)));
        std::unique_ptr<QtMsgHandler> added;
        QtMsgHandler changer([&](const QtMsgHandler::Msg& msg) {
            m_seen << "changer:" + msg.text;
            if (msg.text == "first")
            {
                qWarning("nested");  // Qt writes it to standard error without a dispatch
                // Destroys a hook that is still waiting for its turn in the running dispatch; it
                // must not be called any more.
                removed.reset();
                // The new hook does not get the message being dispatched. It joins with the next
                // one, which is why "added" first appears with "second".
                added.reset(new QtMsgHandler(Recorder("added", QtMsgHandler::PassOn)));
            }
            return QtMsgHandler::PassOn;
        });
        // Put "removed" behind the changer.
        removed.reset(new QtMsgHandler(Recorder("removed", QtMsgHandler::PassOn)));

        qWarning("first");
        EXPECT_EQ(QStringList{"changer:first"}, m_seen);

        m_seen.clear();
        qWarning("second");
        EXPECT_EQ((QStringList{"changer:second", "added:second"}), m_seen);
        added.reset();
    }

    TEST_F(QtMsgHandlerTest, DispatchesFromManyThreads)
    {
        // A plain int suffices only as long as hooks are never run by two threads at once;
        // otherwise increments could be lost and the sum fall short of 4 * 500 = 2000.
        int count = 0;  // guarded by the dispatch itself
        QtMsgHandler hook([&count](const QtMsgHandler::Msg&) {
            ++count;
            return QtMsgHandler::Handled;
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < 500; ++i)
                    qWarning("from thread");
            });
        // All threads have to end before the count is read and the hook is destroyed.
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(2000, count);
    }

    TEST(QtMsgHandlerMsgTest, LocationAndCategory)
    {
        struct Case
        {
            const char* file;
            int line;
            const char* function;
            const char* expected;
        };
        // Parts that are missing drop out together with their separators. The "%2" in a file name
        // must survive, so it may not be taken for a placeholder of QString::arg.
        const Case cases[] = {
            {"A", 7, "F", "A:7 F"},
            {nullptr, 0, "F", "F"},
            {"%2.cpp", 3, nullptr, "%2.cpp:3"},
            {nullptr, 0, nullptr, ""},
        };
        for (const Case& c : cases)
        {
            const QMessageLogContext context(c.file, c.line, c.function, "my.category");
            // The message only points to the context, which therefore has to live as long as the
            // message is used.
            const QtMsgHandler::Msg msg{QtWarningMsg, &context, "text"};
            EXPECT_EQ(QString(c.expected), msg.Location());
            EXPECT_EQ(QString("my.category"), msg.Category());
        }
        const QMessageLogContext noCategory(nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(QString(), (QtMsgHandler::Msg{QtWarningMsg, &noCategory, "text"}.Category()));
    }

    TEST(QtMsgHandlerDeathTest, MisuseIsAHardAssertion)
    {
        const QtMsgHandler::Msg msg{QtWarningMsg, nullptr, "text"};
        EXPECT_EXIT(msg.Location(), testing::KilledBySignal(SIGTERM), "m_pContext != 0");
        EXPECT_EXIT(msg.Category(), testing::KilledBySignal(SIGTERM), "m_pContext != 0");
        // An empty callback is refused at construction, before any message could reach it.
        EXPECT_EXIT(QtMsgHandler{QtMsgHandler::CallbackFn()}, testing::KilledBySignal(SIGTERM),
                    "pOwner && fn");
    }
}  // namespace
