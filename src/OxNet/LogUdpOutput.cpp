/*
 * Sends log texts as UDP datagrams from a low-priority thread of its own. LogUdpOutput is the side
 * that callers hold: it starts the thread, creates a Body on it and posts each text there. Body
 * resolves the target once, at the first text it has to send, then works through the resolved
 * addresses until one accepts a datagram. The two sides share the Flags, and a lasting failure
 * sets the blocked flag, after which texts are dropped. A static object registers the factory with
 * the log when the program starts.
 */
#include "OxNet/LogUdpOutput.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogRecord.h"
#include "OxLogV2/LogTag.h"
#include "OxNet/HostAddr.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/ThreadRunner.h"

namespace OxNet
{
    namespace
    {
        // Counted in UTF-8 bytes and without the continuation mark, so a piece that is followed by
        // another goes out as 517 bytes.
        constexpr std::size_t c_pieceSize = 512;
        const char* const c_continued = "[...]";

        // The output's state that Info and SetEnabled read from any thread.
        struct Flags
        {
            std::atomic<bool> m_enabled{true};
            // Nothing here sets this back to false: a blocked output stays silent for the rest of
            // its life, even when it is disabled and enabled again.
            std::atomic<bool> m_blocked{false};
        };

        // Apart from the shared flags its fields have no lock. They are safe to change because
        // Send is posted to the body's own thread, so new entry points must be posted in the same
        // way.
        class Body : public iCore::MsgObject
        {
        public:
            Body(iCore::MsgThread& thread, const std::string& address, const LogUdpResolveFn& resolve,
                 const std::shared_ptr<Flags>& flags)
                : iCore::MsgObject(thread, OwnedByThread), m_flags(flags), m_resolve(resolve)
            {
                std::string problem = OxLogV2::CheckLogUdpAddress(address);
                if (problem.empty())
                {
                    // Reached only when CheckLogUdpAddress found no problem. The conversion relies
                    // on that, since std::stoi throws on text that does not start with a number.
                    const std::string::size_type colon = address.rfind(':');
                    const HostAddrOrError target =
                        TryMakeHostAddr(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
                    if (target.m_addr)
                    {
                        m_host = target.m_addr->Host();
                        m_port = target.m_addr->Port();
                    }
                    else
                    {
                        problem = target.m_error;
                    }
                }
                if (!problem.empty())
                {
                    // Reported by the output on its creator's thread (this thread must not write on
                    // the log while the creator waits for it).
                    m_flags->m_blocked = true;
                    m_startProblem = Utils::LocaleStringToUnicode(problem);
                }
            }

            const std::wstring& StartProblem() const { return m_startProblem; }

            ~Body() override { CloseSocket(); }

            void Send(const std::wstring& text)
            {
                // The flags are read when the text is handled, not when it was written, so texts
                // still queued when the output is disabled are dropped too. A disabled output also
                // does no name lookup.
                if (!m_flags->m_enabled || m_flags->m_blocked)
                {
                    return;
                }
                if (!m_resolved)
                {
                    Resolve();
                }
                for (const std::string& piece : SplitLogDatagrams(Utils::WstringToUtf8(text)))
                {
                    // False means the output is blocked, so the remaining pieces are given up.
                    if (!SendPiece(piece))
                    {
                        return;
                    }
                }
            }

        private:
            // Runs at the first send and not in the constructor, so the creator of the output does
            // not wait for a name lookup.
            void Resolve()
            {
                // Set whatever the outcome, so the lookup is not repeated for later texts.
                m_resolved = true;
                std::string error;
                m_candidates = m_resolve(m_host, m_port, error);
                if (m_candidates.empty())
                {
                    // The resolver may return no address without giving an error text; the message
                    // then ends after the host.
                    Block(Utils::LocaleStringToUnicode("cannot resolve " + m_host + (error.empty() ? "" : ": " + error)));
                }
            }

            // False once the output is blocked.
            bool SendPiece(const std::string& piece)
            {
                while (!m_flags->m_blocked)
                {
                    if (m_current >= m_candidates.size())
                    {
                        Block(Utils::LocaleStringToUnicode("no address of " + m_host + " can be sent to: " + m_lastError));
                        return false;
                    }
                    const boost::asio::ip::udp::endpoint& to = m_candidates[m_current];
                    // The socket stays open between pieces and texts; a new one is needed only for
                    // the first candidate and after a change of candidate.
                    if (m_fd < 0 && !OpenSocketFor(to))
                    {
                        NextCandidate();
                        continue;
                    }
                    // MSG_DONTWAIT keeps a full send buffer from stalling the thread. Success
                    // means only that the system took the datagram, as UDP does not report
                    // delivery.
                    if (::sendto(m_fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), to.size()) >= 0)
                    {
                        return true;
                    }
                    // Saved at once, because later library calls may overwrite errno.
                    const int error = errno;
                    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINTR)
                    {
                        return true;  // no room now: this datagram is lost, the next may go
                    }
                    m_lastError = to.address().to_string() + ": " + std::strerror(error);
                    NextCandidate();
                }
                // Reached when the output was blocked before the loop began, as after a failed
                // lookup.
                return false;
            }

            // Returns true with m_fd open and false with m_fd at -1; SendPiece relies on this when
            // it moves on. The socket family has to match the address, so a socket cannot be
            // shared between IPv4 and IPv6 candidates.
            bool OpenSocketFor(const boost::asio::ip::udp::endpoint& to)
            {
                const bool v6 = to.address().is_v6();
                m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
                if (m_fd < 0)
                {
                    m_lastError = to.address().to_string() + ": " + std::strerror(errno);
                    return false;
                }
                // For a loopback target the source is fixed to the loopback address of the same
                // family; port 0 lets the system pick a free port.
                if (to.address().is_loopback())
                {
                    const boost::asio::ip::udp::endpoint local(
                        v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                           : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                        0);
                    if (::bind(m_fd, local.data(), local.size()) != 0)
                    {
                        // The text is built before CloseSocket, which could change errno.
                        m_lastError = "can't bind to " + local.address().to_string() + ": " + std::strerror(errno);
                        CloseSocket();
                        return false;
                    }
                }
                return true;
            }

            void NextCandidate()
            {
                // SendPiece opens a socket only when m_fd is negative, so without this close the
                // next address would be tried on the old socket, possibly of the wrong family.
                CloseSocket();
                ++m_current;
            }

            void CloseSocket()
            {
                if (m_fd >= 0)
                {
                    ::close(m_fd);
                    m_fd = -1;
                }
            }

            void Block(const std::wstring& reason)
            {
                // The exchange lets only the first reason be logged. It also sets the flag before
                // the log call below, so if that line comes back to this output, Send drops it
                // instead of failing and logging again.
                if (m_flags->m_blocked.exchange(true))
                {
                    return;
                }
                CloseSocket();
                OxLogV2::RootNode().Add(OxLogV2::g_logError, L"UDP device error '{}'", reason);
            }

            std::shared_ptr<Flags> m_flags;
            LogUdpResolveFn m_resolve;
            std::string m_host;
            int m_port = 0;
            std::wstring m_startProblem;
            bool m_resolved = false;
            std::vector<boost::asio::ip::udp::endpoint> m_candidates;
            std::size_t m_current = 0;  // the address in use, or the next to try
            int m_fd = -1;
            std::string m_lastError;
        };

        class LogUdpOutput : public OxLogV2::ILogUdpOutput
        {
        public:
            LogUdpOutput(const std::string& address, const LogUdpResolveFn& resolve)
                : m_address(address), m_flags(std::make_shared<Flags>())
            {
                iCore::ThreadRunnerFuncProfile profile;
                profile.m_name = "log-udp-sock";
                profile.m_priority = Platform::Thread::LowPriority;
                // The functor runs on the new thread and uses m_address, m_flags and m_body. All
                // three are declared before m_runner and so are initialised before the thread
                // starts; keep that order.
                m_runner.reset(new iCore::ThreadRunnerFunc(profile, [this, resolve](iCore::MsgThread& thread) {
                    m_body = new Body(thread, m_address, resolve, m_flags);
                }));
                // Reading m_body here relies on the runner's constructor returning only after the
                // functor has run.
                if (!m_body->StartProblem().empty())
                {
                    OxLogV2::RootNode().Add(OxLogV2::g_logError, L"UDP device error '{}'", m_body->StartProblem());
                }
            }

            // Stops the thread; the body goes with it.
            ~LogUdpOutput() override { m_runner.reset(); }

            void Write(const std::wstring& text) override
            {
                // The functor holds the body pointer and its own copy of the text, so it needs
                // neither this object nor the caller's string when it runs. Write must not overlap
                // the destructor, which takes the body away.
                Body* body = m_body;
                body->PutFunctor([body, text]() { body->Send(text); });
            }

            std::wstring Info() const override
            {
                return fmt::format(L"{} {} {}", OxLogV2::StringToWString(m_address),
                                   m_flags->m_enabled ? L"enabled" : L"disabled",
                                   m_flags->m_blocked ? L"blocked" : L"ok");
            }

            // Gives back the previous setting.
            bool SetEnabled(bool enabled) override { return m_flags->m_enabled.exchange(enabled); }

        private:
            const std::string m_address;
            std::shared_ptr<Flags> m_flags;
            Body* m_body = nullptr;
            boost::scoped_ptr<iCore::ThreadRunnerFunc> m_runner;
        };

        // The constructor of this static object installs the factory during static initialisation,
        // so the log can create UDP outputs without an explicit call.
        struct Registration
        {
            Registration() { InstallLogUdpOutput(); }
        } g_registration;
    }  // namespace

    std::vector<std::string> SplitLogDatagrams(const std::string& utf8)
    {
        std::vector<std::string> pieces;
        // 1200 bytes give pieces of 512, 512 and 176 bytes, the first two with the mark. Exactly
        // 512 bytes give one piece without it, and an empty text gives none, so nothing is sent.
        for (std::size_t at = 0; at < utf8.size(); at += c_pieceSize)
        {
            std::string piece = utf8.substr(at, c_pieceSize);
            if (at + c_pieceSize < utf8.size())
            {
                piece += c_continued;
            }
            pieces.push_back(std::move(piece));
        }
        return pieces;
    }

    std::vector<boost::asio::ip::udp::endpoint> ResolveLogUdpTarget(const std::string& host, int port, std::string& error)
    {
        addrinfo hints = {};
        // Both IPv4 and IPv6 addresses are asked for. Their order in the answer is kept, and it is
        // the order in which Body tries them.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        const int result = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        std::vector<boost::asio::ip::udp::endpoint> out;
        if (result != 0)
        {
            // getaddrinfo returns its own error codes, which gai_strerror puts into words.
            error = ::gai_strerror(result);
            return out;
        }
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        {
            boost::asio::ip::udp::endpoint ep;
            // The length is checked against the endpoint's storage before the raw copy below; the
            // resize after it sets the length the endpoint reports.
            if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && a->ai_addrlen <= ep.capacity())
            {
                std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
                ep.resize(a->ai_addrlen);
                // A repeated address would only make Body try the same failing target twice.
                if (std::find(out.begin(), out.end(), ep) == out.end())
                {
                    out.push_back(ep);
                }
            }
        }
        ::freeaddrinfo(found);
        return out;
    }

    boost::shared_ptr<OxLogV2::ILogUdpOutput> CreateLogUdpOutput(const std::string& address)
    {
        return CreateLogUdpOutput(address, &ResolveLogUdpTarget);
    }

    // The resolver is copied and later called on the output's own thread, not on the caller's, so
    // whatever it refers to must live as long as the output.
    boost::shared_ptr<OxLogV2::ILogUdpOutput> CreateLogUdpOutput(const std::string& address, const LogUdpResolveFn& resolve)
    {
        return boost::make_shared<LogUdpOutput>(address, resolve);
    }

    void InstallLogUdpOutput()
    {
        OxLogV2::SetLogUdpOutputFactory(&CreateLogUdpOutput);
    }
}  // namespace OxNet
