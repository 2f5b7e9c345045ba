// The log trimming lengths of config.ini ("<head>/<tail>") and the cut they make in long records,
// on wide strings (the log root's) and on Qt strings (UTF-16, where surrogate pairs must stay
// whole).
//
// Input: byte 0 bit 0: the lengths are bytes 1 and 2 (head, tail), given as numbers and also
// written as text; otherwise they are the text up to the first line feed. The rest is the record,
// one UTF-16 code unit per two bytes (little-endian), as a wide string and as a Qt string.
//
// Oracles besides the sanitizers: only the RUV exception family leaves the reading of the lengths;
// plain "<digits>/<digits>" (empty parts between slashes dropped) is accepted with those numbers,
// and accepted lengths written back as "<head>/<tail>" read the same; text without digits is
// refused. A record no longer than head + tail stays whole; a cut record is shorter, keeps the
// first head and last tail units (on a Qt string moved by one to keep a surrogate pair whole) and
// holds "\n<-Cut <n> symbols->\n" for exactly the units left out; a record that the marker would
// not shorten stays whole. The in-place forms give the same; without surrogates the two string
// kinds give the same units.

#include <cstddef>
#include <cstdint>
#include <string>

#include <QString>

#include "AppUtils/TrimmLogMsg.h"
#include "FuzzSupport.h"
#include "RUV/ErrorsSubsystem.h"

namespace
{
    bool IsHigh(unsigned unit) { return (unit & 0xFC00u) == 0xD800u; }
    bool IsLow(unsigned unit) { return (unit & 0xFC00u) == 0xDC00u; }

    std::wstring Marker(std::uint64_t count) { return L"\n<-Cut " + std::to_wstring(count) + L" symbols->\n"; }

    // The lengths as plain decimal numbers, when the text is only digits and slashes with exactly
    // two runs of at most nine digits.
    bool PlainLengths(const std::string& text, std::uint64_t& head, std::uint64_t& tail)
    {
        std::uint64_t values[2] = {0, 0};
        int runs = 0;
        std::size_t digits = 0;
        for (std::size_t i = 0; i <= text.size(); ++i)
        {
            const char c = i < text.size() ? text[i] : '/';
            if (c >= '0' && c <= '9')
            {
                if (digits == 0 && ++runs > 2)
                {
                    return false;
                }
                values[runs - 1] = values[runs - 1] * 10 + static_cast<std::uint64_t>(c - '0');
                if (++digits > 9)
                {
                    return false;
                }
            }
            else if (c == '/')
            {
                digits = 0;
            }
            else
            {
                return false;
            }
        }
        head = values[0];
        tail = values[1];
        return runs == 2;
    }

    bool HasDigit(const std::string& text) { return text.find_first_of("0123456789") != std::string::npos; }

    bool ReadLengths(const std::string& text, AppUtils::TrimmLogMsgParam& param)
    {
        try
        {
            param = AppUtils::TrimmLogMsgParam(text);
            return true;
        }
        catch (const RUV::BaseException&)
        {
            return false;
        }
    }

    void CheckLengthsText(const std::string& text, AppUtils::TrimmLogMsgParam& param, bool& accepted)
    {
        accepted = ReadLengths(text, param);
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        if (PlainLengths(text, head, tail) && (!accepted || param.m_head != head || param.m_tail != tail))
        {
            OxFuzz::Fail("plain lengths '" + text + "' were not read as written");
        }
        if (accepted && !HasDigit(text))
        {
            OxFuzz::Fail("lengths without a digit were accepted: '" + text + "'");
        }
        if (accepted)
        {
            AppUtils::TrimmLogMsgParam again(0, 0);
            const std::string written = std::to_string(param.m_head) + "/" + std::to_string(param.m_tail);
            if (!ReadLengths(written, again) || again.m_head != param.m_head || again.m_tail != param.m_tail)
            {
                OxFuzz::Fail("accepted lengths written back as '" + written + "' read differently");
            }
        }
    }

    // The units of either string kind, for one check of both.
    template <class TStr>
    unsigned Unit(const TStr& s, std::uint64_t i);
    template <>
    unsigned Unit(const std::wstring& s, std::uint64_t i) { return static_cast<unsigned>(s[i]); }
    template <>
    unsigned Unit(const QString& s, std::uint64_t i) { return s.at(static_cast<int>(i)).unicode(); }

    // One wide character per code unit (not per code point), so that positions agree.
    std::wstring ToWide(const QString& s)
    {
        std::wstring out;
        for (const QChar c : s)
        {
            out.push_back(static_cast<wchar_t>(c.unicode()));
        }
        return out;
    }
    std::wstring ToWide(const std::wstring& s) { return s; }

    bool SameUnits(const std::wstring& a, std::uint64_t aFrom, const QString& b, std::uint64_t bFrom, std::uint64_t n)
    {
        for (std::uint64_t i = 0; i < n; ++i)
        {
            if (static_cast<unsigned>(a[aFrom + i]) != b.at(static_cast<int>(bFrom + i)).unicode())
            {
                return false;
            }
        }
        return true;
    }

    // The cut as the contract states it; pairs says whether surrogate pairs must stay whole.
    template <class TStr>
    void CheckCut(const TStr& src, const TStr& got, const AppUtils::TrimmLogMsgParam& param, bool pairs)
    {
        const std::uint64_t n = static_cast<std::uint64_t>(src.size());
        if (param.m_head >= n || param.m_tail >= n - param.m_head)
        {
            if (got != src)
            {
                OxFuzz::Fail("a record no longer than head + tail was changed");
            }
            return;
        }
        // The kept head ends, and the kept tail starts, where the lengths say or, at a low
        // surrogate, one unit later.
        std::uint64_t p = param.m_head;
        if (pairs && p > 0 && IsLow(Unit(src, p)))
        {
            ++p;
        }
        std::uint64_t q = param.m_tail != 0 ? n - param.m_tail : n;
        if (pairs && q < n && IsLow(Unit(src, q)))
        {
            ++q;
        }
        const std::wstring wideSrc = ToWide(src);
        const std::wstring marker = Marker(q - p);
        if (marker.size() >= q - p)
        {
            if (got != src)
            {
                OxFuzz::Fail("a record that the marker would not shorten was changed");
            }
            return;
        }
        if (ToWide(got) != wideSrc.substr(0, p) + marker + wideSrc.substr(q))
        {
            OxFuzz::Fail("a cut record is not its head, the marker for the units left out, and its tail");
        }
    }

    void CheckRecord(const std::wstring& wide, const QString& qt, const AppUtils::TrimmLogMsgParam& param, bool anyPair)
    {
        std::wstring wideGot;
        AppUtils::TrimmLogMsg(wide, wideGot, param);
        CheckCut(wide, wideGot, param, false);
        std::wstring wideInPlace = wide;
        AppUtils::TrimmLogMsg(wideInPlace, param);

        QString qtGot;
        AppUtils::TrimmLogMsg(qt, qtGot, param);
        CheckCut(qt, qtGot, param, true);
        QString qtInPlace = qt;
        AppUtils::TrimmLogMsg(qtInPlace, param);

        if (wideInPlace != wideGot || qtInPlace != qtGot)
        {
            OxFuzz::Fail("the in-place cut differs from the copying one");
        }
        if (!anyPair &&
            (static_cast<std::uint64_t>(qtGot.size()) != wideGot.size() || !SameUnits(wideGot, 0, qtGot, 0, wideGot.size())))
        {
            OxFuzz::Fail("without surrogates, wide and Qt strings were cut differently");
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t mode = input.TakeByte();
    AppUtils::TrimmLogMsgParam param(0, 0);
    if ((mode & 1) != 0)
    {
        param = AppUtils::TrimmLogMsgParam(input.TakeByte(), input.TakeByte());
        bool accepted = false;
        AppUtils::TrimmLogMsgParam read(0, 0);
        CheckLengthsText(std::to_string(param.m_head) + "/" + std::to_string(param.m_tail), read, accepted);
    }
    else
    {
        const char* begin = reinterpret_cast<const char*>(input.Rest());
        std::string text(begin, input.RestSize());
        const std::size_t lineEnd = text.find('\n');
        text.resize(lineEnd == std::string::npos ? text.size() : lineEnd);
        for (std::size_t i = 0; i <= text.size() && i < input.RestSize(); ++i)
        {
            input.TakeByte();
        }
        bool accepted = false;
        CheckLengthsText(text, param, accepted);
        if (!accepted)
        {
            return 0;
        }
    }

    std::wstring wide;
    QString qt;
    bool anyPair = false;
    while (input.RestSize() >= 2)
    {
        const unsigned low = input.TakeByte();
        const unsigned unit = low | (static_cast<unsigned>(input.TakeByte()) << 8);
        wide.push_back(static_cast<wchar_t>(unit));
        qt.append(QChar(static_cast<ushort>(unit)));
        anyPair = anyPair || IsHigh(unit) || IsLow(unit);
    }
    CheckRecord(wide, qt, param, anyPair);
    return 0;
}
