#include "OxNet/PeerGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "Utils/SteadyMs.h"

namespace OxNet
{
    namespace
    {
        // The address bytes (network order; IPv4 as 4 bytes) and port of a socket address.
        bool AddressOf(const sockaddr_storage& addr, std::vector<std::uint8_t>& bytes, std::uint16_t& port)
        {
            if (addr.ss_family == AF_INET)
            {
                const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
                const auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
                bytes.assign(b, b + 4);
                port = ntohs(in.sin_port);
                return true;
            }
            if (addr.ss_family == AF_INET6)
            {
                const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
                const auto* b = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
                bytes.assign(b, b + 16);
                port = ntohs(in6.sin6_port);
                return true;
            }
            return false;
        }

        std::string PeerText(const sockaddr_storage& addr)
        {
            char host[INET6_ADDRSTRLEN] = "?";
            std::vector<std::uint8_t> bytes;
            std::uint16_t port = 0;
            if (AddressOf(addr, bytes, port))
            {
                ::inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), host, sizeof host);
            }
            return std::string(host) + ":" + std::to_string(port);
        }

        // The peer of a refusal: its address, and its socket's user when the kernel told it. Which
        // process holds a refused socket is not known: only the allowed ones are read.
        std::string Refused(const std::string& peer, const PeerCheck::PeerVerdict& verdict)
        {
            return verdict.m_uid < 0 ? peer : peer + " (user " + std::to_string(verdict.m_uid) + ")";
        }
    }  // namespace

    PeerGate::PeerGate(PeerRootPtr root, const PeerPolicy& policy, Hooks hooks, int waitForRootMs,
                       std::size_t maxInCheck, PeerCheck::PeerCheckWorker::CheckFn check)
        : m_hooks(std::move(hooks)), m_maxInCheck(maxInCheck)
    {
        m_checker = std::make_unique<PeerCheck::PeerCheckWorker>(std::move(root), m_hooks.post, waitForRootMs,
                                                                 std::move(check), policy);
    }

    PeerGate::~PeerGate()
    {
        Close();
        if (const auto record = m_checkBackoff.Finish(Utils::SteadyNowMs()))
        {
            LogCheckRecord(*record);
        }
        if (const auto record = m_refusals.Finish(Utils::SteadyNowMs()))
        {
            m_hooks.warn(fmt::format("Peer check: {} connections refused in {} ms in all", record->episodeItems,
                                     record->episodeMs));
        }
    }

    void PeerGate::Close()
    {
        m_checker.reset();  // no verdict comes after this
        for (const auto& entry : m_inCheck)
        {
            ::close(entry.second.m_fd);
        }
        m_inCheck.clear();
    }

    bool PeerGate::Pauses() const
    {
        return m_inCheck.size() >= m_maxInCheck || m_recheckPending;
    }

    void PeerGate::Accepted(int fd, const sockaddr_storage& peer)
    {
        PeerCheck::TcpEnds ends;
        sockaddr_storage local = {};
        socklen_t localSize = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            !AddressOf(peer, ends.m_clientAddr, ends.m_clientPort) ||
            !AddressOf(local, ends.m_serverAddr, ends.m_serverPort))
        {
            m_hooks.warn(fmt::format("Connection from {} closed: its addresses cannot be read", PeerText(peer)));
            ::close(fd);
            return;
        }
        const std::uint64_t id = m_nextCheckId++;
        const auto since = std::chrono::steady_clock::now();
        m_inCheck[id] = InCheck{fd, PeerText(peer), ends, since};
        m_checker->Submit(id, ends, since);
    }

    void PeerGate::OnVerdicts(const std::vector<Done>& verdicts)
    {
        bool ran = true;
        for (const Done& done : verdicts)
        {
            ran = OnVerdict(done.m_id, done.m_verdict) && ran;
        }
        if (!ran)
        {
            m_recheckPending = true;
            m_hooks.recheckIn(m_checkBackoff.Failed(Utils::SteadyNowMs()));
        }
        if (m_checkBackoff.InEpisode())
        {
            WriteCheckRecord();
        }
    }

    void PeerGate::Recheck()
    {
        m_recheckPending = false;
        // Oldest first, as they came.
        std::vector<std::uint64_t> waiting;
        for (const auto& entry : m_inCheck)
        {
            if (entry.second.m_waits)
            {
                waiting.push_back(entry.first);
            }
        }
        std::sort(waiting.begin(), waiting.end());
        for (const std::uint64_t id : waiting)
        {
            InCheck& check = m_inCheck[id];
            check.m_waits = false;
            m_checker->Submit(id, check.m_ends, check.m_since);
        }
    }

    bool PeerGate::OnVerdict(std::uint64_t id, const PeerCheck::PeerVerdict& verdict)
    {
        const auto it = m_inCheck.find(id);
        if (it == m_inCheck.end())
        {
            return true;
        }
        const std::int64_t now = Utils::SteadyNowMs();
        if (verdict.m_notJudged)
        {
            it->second.m_waits = true;
            m_checkFailure = verdict.m_why;
            return false;
        }
        if (m_checkBackoff.InEpisode())
        {
            m_checkBackoff.Accepted(now);
        }
        const InCheck checked = it->second;
        m_inCheck.erase(it);
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - checked.m_since)
                .count();
        if (verdict.m_pass)
        {
            if (const auto record = m_refusals.Pass(now))
            {
                m_hooks.warn(fmt::format("Peer check: refusals ended, {} connections refused in {} ms",
                                         record->episodeItems, record->episodeMs));
            }
            m_hooks.info(fmt::format("Peer {} passed: held by process {} ({} us)", checked.m_peer, verdict.m_holder, us));
            m_hooks.admit(checked.m_fd);
            return true;
        }
        // Closed before anything of it is read or written.
        ::close(checked.m_fd);
        if (const auto record = m_refusals.Drop(now, 0))
        {
            if (record->kind == Utils::DropTally::Record::First)
            {
                m_hooks.warn(fmt::format(
                    "Connection from {} refused: {} ({} us); further refusals are counted, one record a second",
                    Refused(checked.m_peer, verdict), verdict.m_why, us));
            }
            else
            {
                m_hooks.warn(fmt::format("Peer check: {} more connections refused ({} in {} ms); the last from {}: {}",
                                         record->items, record->episodeItems, record->episodeMs,
                                         Refused(checked.m_peer, verdict), verdict.m_why));
            }
        }
        return true;
    }

    void PeerGate::WriteCheckRecord()
    {
        const std::int64_t now = Utils::SteadyNowMs();
        if (const auto record = m_checkBackoff.Take(now))
        {
            LogCheckRecord(*record);
        }
        if (const auto due = m_checkBackoff.NextDueMs())
        {
            m_hooks.recordIn(std::max<std::int64_t>(0, *due - now));
        }
        else
        {
            m_hooks.recordIn(std::nullopt);
        }
    }

    void PeerGate::LogCheckRecord(const AcceptBackoff::Record& record)
    {
        using Record = AcceptBackoff::Record;
        switch (record.kind)
        {
            case Record::First:
                m_hooks.warn(fmt::format(
                    "Peer check could not run: {}. A want of this server's own, no verdict on the peer: its "
                    "connections wait and are checked again in {} ms, then at most {} ms apart until it runs, "
                    "and accepting pauses meanwhile; further failures are counted, one record a second",
                    m_checkFailure, AcceptBackoff::c_firstMs, AcceptBackoff::c_lastMs));
                break;
            case Record::Update:
                m_hooks.warn(fmt::format(
                    "Peer check still cannot run: {} failed checks and {} connections judged since the last "
                    "record ({} failed checks in {} ms in all); the last failure: {}",
                    record.failures, record.accepts, record.episodeFailures, record.episodeMs, m_checkFailure));
                break;
            case Record::End:
                m_hooks.warn(fmt::format(
                    "Peer check runs again after {} failed checks in {} ms ({} connections judged between them)",
                    record.episodeFailures, record.episodeMs, record.episodeAccepts));
                break;
        }
    }
}  // namespace OxNet
