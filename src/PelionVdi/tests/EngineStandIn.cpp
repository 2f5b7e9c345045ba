// A stand-in for the JS media engine in the media host's end-to-end tests. The media host starts it
// as its engine; it connects to the media host's WebSocket at the port of its "--ws-port=" argument
// and to the test's control port (environment OX_ENGINE_CTL_PORT, on 127.0.0.1), and joins the two
// line by line:
//   to the test:   "pid <pid>", "args <arguments joined by blanks>", "ws-connected",
//                  "recv <text>" for each WebSocket text, "ws-disconnected"
//   from the test: "send <text>" sends the text on the WebSocket, "exit <code>" ends the program
// It ends by itself when the control connection closes, and after 60 s whatever happens, so a
// failed test leaves nothing running.
//
// Echo mode (environment OX_ENGINE_ECHO=1, for the whole-chain benchmark): every WebSocket "recv"
// is answered at once with a "send" of the same id ("id_orig") and data, without a line to the
// test; other texts are dropped. The 60 s limit is then 600 s.

#include <cstdlib>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <unistd.h>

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
    QTimer::singleShot(echo ? 600000 : 60000, [] { std::_Exit(3); });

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
    QObject::connect(&ctl, &QAbstractSocket::errorOccurred,
                     [] { std::_Exit(4); });
    QObject::connect(&ctl, &QTcpSocket::readyRead, [&] {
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
        }
    });

    QObject::connect(&ws, &QWebSocket::connected, [&] { say("ws-connected"); });
    QObject::connect(&ws, &QWebSocket::disconnected, [&] { say("ws-disconnected"); });
    if (echo)
    {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [&ws](const QString& text) {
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
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString& text) { say("recv " + text); });
    }

    ctl.connectToHost("127.0.0.1", static_cast<quint16>(ctlPort));
    return app.exec();
}
