#include "SessTranspLayer/StlConnection.h"

#include <memory>

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <fmt/format.h>

#include "Platform/PlatformClock.h"
#include "SessTranspLayer/StlConnectionImpl.h"
#include "Utils/QtHelpers.h"
#include "Utils/Random.h"

namespace SessTranspLayer
{
    namespace
    {
        // The identity generator, made on first use and never destroyed. Function statics, so that
        // a first use during another file's static set-up still finds them built; never destroyed,
        // since a session's thread may still draw while the process ends (in a plug-in, before the
        // host's exit handler has stopped that thread).
        QMutex& StlIdMutex()
        {
            static QMutex* const s_mutex = new QMutex;
            return *s_mutex;
        }

        // Under StlIdMutex() only.
        Utils::Random& StlIdGenerator()
        {
            static Utils::Random* const s_rnd =
                new Utils::Random(static_cast<std::uint32_t>(Platform::GetSystemTickCount()));
            return *s_rnd;
        }

        constexpr std::uint32_t c_stlIdDrawBound = 0xFFFFFFFFu;

        std::string StlScaled(long value)
        {
            return Utils::PrefixFormat(value, 1024, 1, QStringLiteral("%1%2")).toStdString();
        }
    }  // namespace

    // ------------------------------------------------------------------------ identities

    SrcId IdGen::DrawSrcId(Utils::Random& rnd)
    {
        // Each draw is at most 2^32 - 2, so each factor fits 32 bits and neither is 0.
        const std::uint32_t a = rnd.Next(c_stlIdDrawBound) + 1u;
        const std::uint32_t b = rnd.Next(c_stlIdDrawBound) + 1u;
        return static_cast<SrcId>(a) * b;
    }

    std::uint32_t IdGen::DrawSessionId(Utils::Random& rnd)
    {
        return rnd.Next(c_stlIdDrawBound) + 1u;
    }

    SrcId IdGen::GenSrcId()
    {
        QMutexLocker lock(&StlIdMutex());
        return DrawSrcId(StlIdGenerator());
    }

    std::uint32_t IdGen::GenSessionId()
    {
        QMutexLocker lock(&StlIdMutex());
        return DrawSessionId(StlIdGenerator());
    }

    // ------------------------------------------------------------------------ statistics

    StlStats::StlStats(int maxPacketSize) : m_maxPacketSize(maxPacketSize), m_send("", ""), m_recv("", "") {}

    std::string StlStats::ToString() const
    {
        return fmt::format("max packet {} bytes; sessions {}; send {}; recv {}", m_maxPacketSize, m_sessions,
                           ToStr(m_send), ToStr(m_recv));
    }

    std::string StlStats::ToStr(const Element& element)
    {
        if (element.Empty())
        {
            return "N/A";
        }
        return fmt::format("count {}, total {}bytes, avg {}bytes", element.Count(), StlScaled(element.Sum()),
                           StlScaled(element.Average()));
    }

    // ------------------------------------------------------------------------ facade

    StlConnection::StlConnection(const StlConnectionParam& param, OxLogV2::Log& parentLog, IStl2Owner& owner,
                                 IStlTransport& transport)
        : m_impl(std::make_unique<StlConnectionImpl>(param, parentLog, owner, transport))
    {
    }

    StlConnection::~StlConnection() = default;

    void StlConnection::Connect()
    {
        m_impl->Connect();
    }

    void StlConnection::Disconnect()
    {
        m_impl->Disconnect();
    }

    void StlConnection::Send(const Utils::ByteArray& data)
    {
        m_impl->Send(data);
    }

    bool StlConnection::IsConnected() const
    {
        return m_impl->IsConnected();
    }

    StlStats StlConnection::GetStats() const
    {
        return m_impl->GetStats();
    }

    SrcId StlConnection::GetSrcId() const
    {
        return m_impl->GetSrcId();
    }

    Utils::ByteArray StlConnection::GetRawPacketToSend(const Utils::ByteArray& data)
    {
        return m_impl->GetRawPacketToSend(data, StlCmd::cmdData, false);
    }
}  // namespace SessTranspLayer
