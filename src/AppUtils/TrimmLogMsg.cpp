#include "AppUtils/TrimmLogMsg.h"

#include <cwchar>

#include <QString>
#include <QStringList>

#include <fmt/format.h>

#include "AppUtils/AppConfigInstance.h"
#include "OxLogV2/LogRoot.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"

namespace AppUtils
{
    namespace
    {
        // "\n<-Cut %zu symbols->\n"
        std::wstring CutMarker(std::uint64_t count)
        {
            return fmt::format(L"\n<-Cut {} symbols->\n", count);
        }

        std::uint64_t AlignedPos(const std::wstring& str, std::uint64_t pos)
        {
            const std::uint64_t sz = str.size();
            RUV_ASSERT(pos < sz);
            return pos;
        }

        // Never splits a surrogate pair: a low half moves the position one forward, to the end of
        // the string when it is the last unit (the kept tail is then empty).
        std::uint64_t AlignedPos(const QString& str, std::uint64_t pos)
        {
            const std::uint64_t sz = static_cast<std::uint64_t>(str.size());
            RUV_ASSERT(pos < sz);
            if (pos == 0)
            {
                return 0;
            }
            const unsigned unit = str.at(static_cast<int>(pos)).unicode();
            if ((unit & 0xFC00u) == 0xDC00u)
            {
                return pos + 1;
            }
            return pos;
        }

        void Marker(std::uint64_t count, std::wstring& out)
        {
            out = CutMarker(count);
        }

        void Marker(std::uint64_t count, QString& out)
        {
            const size_t buffSize = 128;
            wchar_t buff[buffSize];
            const int written = std::swprintf(buff, buffSize, L"\n<-Cut %zu symbols->\n", static_cast<size_t>(count));
            const size_t sz = written < 0 ? buffSize : static_cast<size_t>(written);
            RUV_ASSERT(sz + 1 < buffSize);
            out = QString::fromWCharArray(buff, static_cast<int>(sz));
        }

        template <class TStr>
        TStr Mid(const TStr& s, std::uint64_t pos, std::uint64_t count)
        {
            return s.substr(pos, count);
        }

        template <>
        QString Mid(const QString& s, std::uint64_t pos, std::uint64_t count)
        {
            return s.mid(static_cast<int>(pos), static_cast<int>(count));
        }

        template <class TStr>
        void Trimm(const TStr& src, TStr& dst, const TrimmLogMsgParam& param)
        {
            const std::uint64_t n = static_cast<std::uint64_t>(src.size());
            // Written so that huge lengths cannot overflow the sum.
            if (param.m_head >= n || param.m_tail >= n - param.m_head)
            {
                if (&src != &dst)
                {
                    dst = src;
                }
                return;
            }
            const std::uint64_t p = AlignedPos(src, param.m_head);
            const std::uint64_t q = param.m_tail != 0 ? AlignedPos(src, n - param.m_tail) : n;
            TStr marker;
            Marker(q - p, marker);
            if (static_cast<std::uint64_t>(marker.size()) < q - p)
            {
                TStr result = Mid(src, 0, p);
                result += marker;
                if (q < n)
                {
                    result += Mid(src, q, n - q);
                }
                dst = result;
            }
            else if (&src != &dst)
            {
                dst = src;
            }
        }
    }  // namespace

    TrimmLogMsgParam::TrimmLogMsgParam(const std::string& lengths) : m_head(0), m_tail(0)
    {
        // The text comes from config.ini: a malformed value is an error the start-up reports,
        // not a broken invariant.
        const QStringList sl = QString::fromUtf8(lengths.data(), static_cast<int>(lengths.size()))
                                   .split(QLatin1Char('/'), Qt::SkipEmptyParts);
        bool okHead = false;
        bool okTail = false;
        if (sl.size() == 2)
        {
            m_head = sl[0].toUInt(&okHead, 10);
            m_tail = sl[1].toUInt(&okTail, 10);
        }
        if (!okHead || !okTail)
        {
            RUV_THROW(RUV::Exception,
                L"Bad log trimming lengths '" + Utils::Utf8ToWstring(lengths) + L"': expected <head>/<tail>");
        }
    }

    void TrimmLogMsg(const std::wstring& src, std::wstring& dst, const TrimmLogMsgParam& param)
    {
        Trimm(src, dst, param);
    }

    void TrimmLogMsg(std::wstring& msg, const TrimmLogMsgParam& param)
    {
        Trimm(msg, msg, param);
    }

    void TrimmLogMsg(const QString& src, QString& dst, const TrimmLogMsgParam& param)
    {
        Trimm(src, dst, param);
    }

    void TrimmLogMsg(QString& msg, const TrimmLogMsgParam& param)
    {
        Trimm(msg, msg, param);
    }

    void SetLogTrimmMode(OxLogV2::LogRoot& root, const HLLogLevel& mode, const std::string& lengths)
    {
        root.SetTrimming(mode == HLLogLevel::llRestricted, [lengths]() {
            const TrimmLogMsgParam param(lengths);
            return OxLogV2::LogRoot::TrimmFn(
                [param](const std::wstring& text, std::wstring& out) { TrimmLogMsg(text, out, param); });
        });
    }

    void SetLogTrimmMode(OxLogV2::LogRoot& root, const HLLogLevel& mode)
    {
        // Without the log mutex: a bad lengths text raises, and raising with it held would take
        // the RUV mutex after it (an exception hook may be logging on another thread).
        if (AppConfigInstanceInitialized())
        {
            const std::string lengths = AppConfigInstance().m_logOxLogTrimm.Value();
            if (mode == HLLogLevel::llRestricted)
            {
                // Checked here, at set-up, so that a bad config.ini value is reported before any
                // record is cut rather than in the middle of a delivery.
                const TrimmLogMsgParam check(lengths);
            }
            SetLogTrimmMode(root, mode, lengths);
        }
    }
}  // namespace AppUtils
