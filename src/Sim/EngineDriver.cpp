#include "Sim/EngineDriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "Sim/Journal.h"
#include "Sim/Scenario.h"

namespace Sim
{
    EngineDriver::EngineDriver(bool playExchange) : m_playExchange(playExchange)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is 0, so the kernel picks a free one and getsockname() tells which.
        // m_port is set only when all of these calls succeed.
        if (m_listen >= 0 && ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::listen(m_listen, 4) == 0 && ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        {
            m_port = ntohs(addr.sin_port);
        }
        if (::pipe2(m_wake, O_CLOEXEC) != 0)
        {
            m_wake[0] = m_wake[1] = -1;
        }
        // Started last, because Loop() uses the descriptors set up above at once.
        m_thread = std::thread([this]() { Loop(); });
    }

    EngineDriver::~EngineDriver()
    {
        Stop();
    }

    // Can be called again, as the destructor does after an explicit call: the thread is then no
    // longer joinable and the closed descriptors are -1.
    void EngineDriver::Stop()
    {
        if (m_thread.joinable())
        {
            const char byte = 1;
            (void)!::write(m_wake[1], &byte, 1);
            // Joined before the closing below, since Loop() still polls these descriptors and a
            // closed number could be reused under it.
            m_thread.join();
        }
        CloseConn();
        for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]})
        {
            if (*fd >= 0)
            {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

    void EngineDriver::Loop()
    {
        std::string buffer;
        for (;;)
        {
            // While a connection is open the listener is not polled, so a further engine waits in
            // the backlog until this one is closed.
            pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_conn >= 0 ? m_conn : m_listen, POLLIN, 0}};
            const int ready = ::poll(fds, 2, 1000);
            // An interrupted poll() leaves revents at 0, so the loop simply goes round again.
            if (ready < 0 && errno != EINTR)
            {
                return;
            }
            // The wake byte is not read: an event on the pipe is enough to end the thread.
            if (fds[0].revents != 0)
            {
                return;
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            {
                continue;
            }
            if (m_conn < 0)
            {
                // A later engine's connection takes the place of an earlier one.
                const int conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                {
                    // Say() may read m_conn on another thread, hence the lock. A failed accept
                    // stores -1, and the loop returns to the listener.
                    std::lock_guard<std::mutex> lock(m_sayMutex);
                    m_conn = conn;
                }
                // A half line or the state of the previous engine must not pass to the next one.
                // The released pids and the counters are kept across connections.
                buffer.clear();
                m_sentHello = false;
                m_slowMs = -1;
                {
                    std::lock_guard<std::mutex> lock(m_stateMutex);
                    m_burstState.clear();
                }
                continue;
            }
            char chunk[8192];
            const ssize_t n = ::read(m_conn, chunk, sizeof chunk);
            if (n <= 0)
            {
                CloseConn();
                continue;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            // TCP keeps no line boundaries: one read can bring several lines or part of one, and
            // the part stays in buffer until its newline arrives.
            while ((end = buffer.find('\n')) != std::string::npos)
            {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                ++m_linesRead;
                OnLine(line);
                // OnLine() closes the connection on "ws-disconnected"; lines still in buffer are
                // then left unhandled, and the next accept clears them.
                if (m_conn < 0)
                {
                    break;
                }
            }
        }
    }

    void EngineDriver::OnLine(const std::string& line)
    {
        namespace Sc = Scenario;
        Journal& j = Journal::Instance();
        if (line.rfind("pid ", 0) == 0)
        {
            m_enginePid = std::atoi(line.c_str() + 4);
            j.Line("[engine] stand-in started, pid " + line.substr(4));
            return;
        }
        if (line.rfind("args ", 0) == 0)
        {
            j.Line("[engine] arguments: " + line.substr(5));
            return;
        }
        if (line == "ws-connected")
        {
            j.Line("[engine] WebSocket connected");
            return;
        }
        if (line == "ws-disconnected")
        {
            j.Line("[engine] WebSocket closed; the stand-in ends with its host");
            {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                m_released.insert(m_enginePid.load());
            }
            CloseConn();
            return;
        }
        if (line.rfind("slow ", 0) == 0)
        {
            m_slowMs = std::atoi(line.c_str() + 5);
            j.Line("[engine] reads slowly: " + line.substr(5) + " ms per WebSocket text");
            return;
        }
        if (line.rfind("burst-state ", 0) == 0)
        {
            std::map<std::string, std::string> fields;
            // 12 is the length of "burst-state ". In "burst-state a=1 b=2" the first field runs
            // from 12 to the space at 15 and the second from 16 to the end, which gives a: 1 and
            // b: 2. A field without "=" is skipped.
            std::size_t at = 12;
            while (at < line.size())
            {
                std::size_t end = line.find(' ', at);
                end = end == std::string::npos ? line.size() : end;
                const std::string field = line.substr(at, end - at);
                const std::size_t eq = field.find('=');
                if (eq != std::string::npos)
                {
                    fields[field.substr(0, eq)] = field.substr(eq + 1);
                }
                at = end + 1;
            }
            {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                m_burstState = fields;
            }
            // Raised after the fields are stored, so that a higher count comes with its answer
            // already in place.
            ++m_burstStates;
            j.Line("[engine] " + line);
            return;
        }
        if (line.rfind("recv ", 0) != 0)
        {
            return;
        }
        const std::string text = line.substr(5);
        // Text that is no JSON object gives an empty one: the type is then empty, and the line is
        // journaled but not answered.
        const QJsonObject msg = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
        const std::string type = msg.value("type").toString().toStdString();
        // Going through the variant accepts the id as a number or as a string of digits; a missing
        // id gives 0.
        const long long idOrig = msg.value("id_orig").toVariant().toLongLong();
        // Flood ids run from c_idFloodFirst up to but not including c_idBurstFirst. They are
        // handled ahead of the journal line and of m_playExchange, so a flood does not fill the
        // journal, and m_floodEchoes alone decides whether it is echoed.
        const bool flood = type == "recv" && idOrig >= Sc::c_idFloodFirst && idOrig < Sc::c_idBurstFirst;
        if (flood)
        {
            if (!m_floodEchoes)
            {
                return;
            }
            ++m_floodEchoed;
            SendMsg(Sc::c_echoIdOffset + idOrig, Sc::c_echoPrefix + msg.value("data").toString().toStdString(), true);
            return;
        }
        j.Line("[engine <- media host] " + type + ": " + Preview(text, 120));
        if (!m_playExchange)
        {
            return;
        }
        // m_sentHello keeps a repeated "connected" from sending the page's three messages twice on
        // one connection. The third carries the received state text back.
        if (type == "transport_state" && msg.value("connected").toBool() && !m_sentHello)
        {
            m_sentHello = true;
            SendMsg(Sc::c_idPageHello, Sc::c_pageHello);
            SendMsg(Sc::c_idPageBig, Sc::PageBig());
            SendMsg(Sc::c_idPageState, Sc::c_statePrefix + text);
        }
        else if (type == "recv")
        {
            // The fixed offset added to the original id lets an echo be matched to its message.
            SendMsg(Sc::c_echoIdOffset + idOrig, Sc::c_echoPrefix + msg.value("data").toString().toStdString());
        }
    }

    void EngineDriver::SendMsg(long long id, const std::string& data, bool quiet)
    {
        QJsonObject msg;
        msg.insert("ver", "1.1");
        msg.insert("type", "send");
        msg.insert("id", static_cast<qint64>(id));
        msg.insert("data", QString::fromStdString(data));
        // Compact JSON stays on one line, with newlines in data escaped; a raw newline would end
        // the command early.
        const std::string text = QJsonDocument(msg).toJson(QJsonDocument::Compact).toStdString();
        if (!quiet)
        {
            Journal::Instance().Line("[engine -> media host] send id=" + std::to_string(id) + " " + Preview(data));
        }
        Say("send " + text);
    }

    void EngineDriver::Slow(int ms)
    {
        Say("slow " + std::to_string(ms));
    }

    // Returns before the answer is there: until Loop() has read it, BurstState() gives the earlier
    // fields, or none on a new connection.
    void EngineDriver::AskBurstState()
    {
        Say("burst-state");
    }

    std::map<std::string, std::string> EngineDriver::BurstState() const
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        return m_burstState;
    }

    std::set<int> EngineDriver::Released() const
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        return m_released;
    }

    void EngineDriver::CloseConn()
    {
        // Keeps a Say() on another thread from writing to a descriptor that has just been closed
        // and perhaps reused.
        std::lock_guard<std::mutex> lock(m_sayMutex);
        if (m_conn >= 0)
        {
            ::close(m_conn);
            m_conn = -1;
        }
    }

    void EngineDriver::Say(const std::string& line)
    {
        // Held for the whole line, so that lines from different threads do not mix when send()
        // takes only part of one. Without a connection the line is dropped silently.
        std::lock_guard<std::mutex> lock(m_sayMutex);
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (m_conn >= 0 && done < text.size())
        {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would by default end the process.
            const ssize_t n = ::send(m_conn, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
            {
                if (n < 0 && errno == EINTR)
                {
                    continue;
                }
                // Gives up the rest of the line but leaves the connection open; Loop() closes it
                // when its own read fails or finds the end.
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
}  // namespace Sim
