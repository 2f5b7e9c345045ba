// A stand-in for the JS media engine in the media host's end-to-end tests. The media host starts it
// as its engine; it connects to the media host's WebSocket at the port of its "--ws-port=" argument
// and to the test's control port (environment OX_ENGINE_CTL_PORT, on 127.0.0.1), and joins the two
// line by line:
//   to the test:   "pid <pid>", "args <arguments joined by blanks>", "ws-connected",
//                  "recv <text>" for each WebSocket text, "ws-disconnected"
//   from the test: "send <text>" sends the text on the WebSocket, "exit <code>" ends the program
// It ends by itself when the control connection closes, and after 60 s in which neither connection
// brought anything, so a failed test leaves nothing running (a flood that lasts longer goes on).
//
// Echo mode (environment OX_ENGINE_ECHO=1, for the whole-chain benchmark): every WebSocket "recv"
// is answered at once with a "send" of the same id ("id_orig") and data, without a line to the
// test; other texts are dropped. The 60 s without anything are then 600 s.
//
// Burst modes (environment OX_ENGINE_BURST, for the whole-chain burst tests): the burst's messages
// cross without a control line each; other texts go to the test as usual. Ids run from 200000 in
// order, and the data of id N is NumberedText(N, SIZE) below (vchsim's Scenario.h draws the same);
// a message is acknowledged with one of the same id and the data "ack".
//   "send:COUNT:SIZE:WINDOW[:echo][:exit-after=N]"
//                             on the first "transport_state" that says connected, COUNT "send"s,
//                             at most WINDOW of them not yet acknowledged (by a "recv" of their id);
//                             "echo": the acknowledgement carries the message's own data in place
//                             of "ack"; "exit-after=N": after the Nth "send" a "request_exit", and
//                             no more "send"s
//   "recv:COUNT:SIZE"         every "recv" of a burst id is checked (in order, once, data intact)
//                             and acknowledged with a "send"
// The state goes to the test as "burst-state done=0|1 sent=N acked=N received=N good=N bad=N
// first-bad=<text>" once the burst is complete (every message acknowledged, or COUNT received) and
// whenever the test asks with "burst-state". The 60 s without anything are then 600 s. With
// OX_ENGINE_BURST_ONCE=PATH only the engine that creates PATH (it must not exist yet) plays the
// burst; an engine started after it (the media host restarted) plays none.
//
// Slow reading (environment OX_ENGINE_SLOW_MS=N, or the control line "slow N", answered with "slow
// N"): the handler of every WebSocket text first sleeps N ms, so that the engine takes at most
// 1000/N messages a second and what comes faster backs up in its socket and before it.
// A file left in /dev/shm (environment OX_ENGINE_DEVSHM=NAME, for the whole-chain test of its
// /dev/shm check): /dev/shm/NAME is made at start, held open while the program runs and never
// removed, as a process of the chain that forgets its shared memory leaves it.
// A malformed OX_ENGINE_BURST or OX_ENGINE_SLOW_MS ends the program with 2 and a line on standard
// error.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

namespace
{
    constexpr qint64 c_burstFirstId = 200000;
    const QString c_burstAck = "ack";

    // vchsim's Scenario::NumberedText: the same alphabet, generator and seed.
    QString NumberedText(qint64 id, int size)
    {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
        std::string text(static_cast<std::size_t>(size), ' ');
        std::uint32_t x = static_cast<std::uint32_t>(id) * 2654435761u + 1u;
        for (char& c : text)
        {
            x = x * 1103515245u + 12345u;
            c = alphabet[(x >> 16) % 64];
        }
        return QString::fromLatin1(text.data(), static_cast<int>(text.size()));
    }

    struct Burst
    {
        bool send = false;
        int count = 0;
        int size = 0;
        int window = 0;
        bool echo = false;
        // 0: no "request_exit".
        int exitAfter = 0;
        bool started = false;
        int sent = 0;
        int acked = 0;
        int received = 0;
        int good = 0;
        int bad = 0;
        QString firstBad;

        bool Done() const { return send ? acked == count : received == count; }
        void Bad(const QString& why)
        {
            if (bad++ == 0)
                firstBad = why;
        }
        QString State() const
        {
            return QString("burst-state done=%1 sent=%2 acked=%3 received=%4 good=%5 bad=%6 first-bad=%7")
                .arg(Done() ? 1 : 0)
                .arg(sent)
                .arg(acked)
                .arg(received)
                .arg(good)
                .arg(bad)
                .arg(firstBad.isEmpty() ? QString("none") : firstBad);
        }
    };

    // "send:COUNT:SIZE:WINDOW[:echo][:exit-after=N]" or "recv:COUNT:SIZE"; false when malformed.
    bool ParseBurst(const QString& spec, Burst& out)
    {
        const QStringList parts = spec.split(':');
        if (parts.size() < 3 || (parts[0] != "send" && parts[0] != "recv") ||
            (parts[0] == "send" ? parts.size() < 4 : parts.size() != 3))
            return false;
        bool ok[4] = {true, true, true, true};
        out.send = parts[0] == "send";
        out.count = parts[1].toInt(&ok[0]);
        out.size = parts[2].toInt(&ok[1]);
        out.window = out.send ? parts[3].toInt(&ok[2]) : 0;
        for (int i = 4; i < parts.size(); ++i)
        {
            if (parts[i] == "echo")
                out.echo = true;
            else if (parts[i].startsWith("exit-after="))
                out.exitAfter = parts[i].mid(11).toInt(&ok[3]);
            else
                return false;
        }
        return ok[0] && ok[1] && ok[2] && ok[3] && out.count >= 1 && out.count <= 1000000 && out.size >= 1 &&
               out.size <= 16 * 1024 * 1024 && (!out.send || out.window >= 1) && out.exitAfter >= 0 &&
               out.exitAfter <= out.count;
    }
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    int wsPort = -1;
    for (const QString& arg : args)
    {
        if (arg.startsWith("--ws-port="))
            wsPort = arg.mid(10).toInt();
    }
    const int ctlPort = qEnvironmentVariableIntValue("OX_ENGINE_CTL_PORT");
    if (ctlPort <= 0)
        return 2;

    const bool echo = qEnvironmentVariableIntValue("OX_ENGINE_ECHO") == 1;
    Burst burst;
    bool bursting = qEnvironmentVariableIsSet("OX_ENGINE_BURST");
    if (bursting && !ParseBurst(qEnvironmentVariable("OX_ENGINE_BURST"), burst))
    {
        std::fprintf(stderr, "OX_ENGINE_BURST: send:COUNT:SIZE:WINDOW[:echo][:exit-after=N] or recv:COUNT:SIZE\n");
        return 2;
    }
    if (bursting && qEnvironmentVariableIsSet("OX_ENGINE_BURST_ONCE"))
    {
        // Another engine of this run has played it.
        const QByteArray once = qEnvironmentVariable("OX_ENGINE_BURST_ONCE").toLocal8Bit();
        const int fd = ::open(once.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            bursting = false;
        else
            ::close(fd);
    }
    int slowMs = 0;
    if (qEnvironmentVariableIsSet("OX_ENGINE_SLOW_MS"))
    {
        bool ok = false;
        slowMs = qEnvironmentVariable("OX_ENGINE_SLOW_MS").toInt(&ok);
        if (!ok || slowMs < 0 || slowMs > 10000)
        {
            std::fprintf(stderr, "OX_ENGINE_SLOW_MS: 0..10000\n");
            return 2;
        }
    }
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(echo || bursting ? 600000 : 60000);
    QObject::connect(&idle, &QTimer::timeout, [] { std::_Exit(3); });
    idle.start();
    if (qEnvironmentVariableIsSet("OX_ENGINE_DEVSHM"))
    {
        const QByteArray name = qgetenv("OX_ENGINE_DEVSHM");
        const QByteArray path = "/dev/shm/" + name;
        if (name.isEmpty() || name.contains('/') || ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) < 0)
        {
            std::fprintf(stderr, "OX_ENGINE_DEVSHM: cannot make %s\n", path.constData());
            return 2;
        }
    }

    QTcpSocket ctl;
    QWebSocket ws;
    auto say = [&ctl](const QString& line) {
        ctl.write((line + "\n").toUtf8());
        ctl.flush();
    };

    QObject::connect(&ctl, &QTcpSocket::connected, [&] {
        say(QString("pid %1").arg(::getpid()));
        say("args " + args.join(' '));
        if (wsPort > 0)
            ws.open(QUrl(QString("ws://127.0.0.1:%1").arg(wsPort)));
    });
    QObject::connect(&ctl, &QTcpSocket::disconnected, [] { std::_Exit(0); });
    // A time-out is the slow reader's look for control lines (waitForReadyRead(0)), no error; the
    // test's close (reported as an error before the disconnection) is the end asked for.
    QObject::connect(&ctl, &QAbstractSocket::errorOccurred, [](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            std::_Exit(0);
        if (error != QAbstractSocket::SocketTimeoutError)
            std::_Exit(4);
    });
    QObject::connect(&ctl, &QTcpSocket::readyRead, [&] {
        idle.start();
        while (ctl.canReadLine())
        {
            const QString line = QString::fromUtf8(ctl.readLine()).trimmed();
            if (line.startsWith("send "))
            {
                ws.sendTextMessage(line.mid(5));
                ws.flush();
            }
            else if (line.startsWith("exit "))
            {
                std::_Exit(line.mid(5).toInt());
            }
            else if (line.startsWith("slow "))
            {
                slowMs = qBound(0, line.mid(5).toInt(), 10000);
                say(QString("slow %1").arg(slowMs));
            }
            else if (line == "burst-state" && bursting)
            {
                say(burst.State());
            }
        }
    });

    QObject::connect(&ws, &QWebSocket::textMessageReceived, [&idle] { idle.start(); });
    QObject::connect(&ws, &QWebSocket::connected, [&] { say("ws-connected"); });
    QObject::connect(&ws, &QWebSocket::disconnected, [&] { say("ws-disconnected"); });
    // Slow reading: the sleep holds the event loop, so control lines are read here as well (a
    // "slow 0" must not wait behind every message already taken from the socket).
    auto readSlowly = [&ctl, &slowMs] {
        if (slowMs > 0)
        {
            QThread::msleep(static_cast<unsigned long>(slowMs));
            ctl.waitForReadyRead(0);
        }
    };
    auto sendMsg = [&ws](qint64 id, const QString& data) {
        QJsonObject out;
        out.insert("ver", "1.1");
        out.insert("type", "send");
        out.insert("id", id);
        out.insert("data", data);
        ws.sendTextMessage(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact)));
    };
    // Send mode: as many as the window lets go, one per turn of the event loop, each written to the
    // socket before the next is made: a whole window made at once (1000 messages of 60 KB take
    // seconds of work, far more on a loaded machine) would leave the socket idle all that time.
    // After the exit's one, "request_exit" and no more.
    bool pumpQueued = false;
    std::function<void()> pump = [&] {
        pumpQueued = false;
        const int last = burst.exitAfter > 0 ? burst.exitAfter : burst.count;
        if (burst.sent >= last || burst.sent - burst.acked >= burst.window)
            return;
        const qint64 id = c_burstFirstId + burst.sent++;
        sendMsg(id, NumberedText(id, burst.size));
        if (burst.sent == burst.exitAfter)
        {
            QJsonObject out;
            out.insert("ver", "1.1");
            out.insert("type", "request_exit");
            out.insert("id", id + 1);
            out.insert("reason", "burst");
            ws.sendTextMessage(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact)));
        }
        ws.flush();
        pumpQueued = true;
        QTimer::singleShot(0, pump);
    };
    auto pumpSoon = [&] {
        if (!pumpQueued)
            pump();
    };
    if (bursting)
    {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString& text) {
            readSlowly();
            const QJsonObject in = QJsonDocument::fromJson(text.toUtf8()).object();
            const QString type = in.value("type").toString();
            const qint64 id = in.value("id_orig").toVariant().toLongLong();
            if (type == "recv" && id >= c_burstFirstId && id < c_burstFirstId + burst.count)
            {
                const QString data = in.value("data").toString();
                if (burst.send)
                {
                    const qint64 due = c_burstFirstId + burst.acked;
                    if (id != due || data != (burst.echo ? NumberedText(id, burst.size) : c_burstAck))
                        burst.Bad(QString("acknowledgement-of-%1-when-%2-was-due").arg(id).arg(due));
                    else
                        ++burst.acked;
                    pumpSoon();
                }
                else
                {
                    const qint64 due = c_burstFirstId + burst.received++;
                    if (id != due)
                        burst.Bad(QString("id-%1-when-%2-was-due").arg(id).arg(due));
                    else if (data != NumberedText(id, burst.size))
                        burst.Bad(QString("data-of-%1-differs-(%2-characters)").arg(id).arg(data.size()));
                    else
                        ++burst.good;
                    sendMsg(id, c_burstAck);
                }
                if (burst.Done())
                    say(burst.State());
                return;
            }
            say("recv " + text);
            if (burst.send && !burst.started && type == "transport_state" && in.value("connected").toBool())
            {
                burst.started = true;
                pumpSoon();
            }
        });
    }
    else if (echo)
    {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [&ws, &readSlowly](const QString& text) {
            readSlowly();
            const QJsonObject in = QJsonDocument::fromJson(text.toUtf8()).object();
            if (in.value("type").toString() != "recv")
                return;
            QJsonObject out;
            out.insert("ver", "1.1");
            out.insert("type", "send");
            out.insert("id", in.value("id_orig"));
            out.insert("data", in.value("data"));
            ws.sendTextMessage(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact)));
        });
    }
    else
    {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString& text) {
            readSlowly();
            say("recv " + text);
        });
    }

    ctl.connectToHost("127.0.0.1", static_cast<quint16>(ctlPort));
    return app.exec();
}
