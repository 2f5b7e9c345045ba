#pragma once

// Shortening of very long log messages: a message longer than head + tail keeps its first head
// and last tail characters, the middle becomes "\n<-Cut <n> symbols->\n". Lengths count code
// units (UTF-32 characters of a wide string, UTF-16 units of a QString; a surrogate pair is never
// split). A cut that would not make the message shorter leaves it whole.
//
// No state; any thread.

#include <cstdint>
#include <string>

#include "OxMeta/OxMetaEnum.h"

class QString;

namespace OxLogV2
{
    class LogRoot;
}

namespace AppUtils
{
    struct TrimmLogMsgParam
    {
        // "<head>/<tail>" (UTF-8), for example "8800/200"; empty parts are dropped. Not exactly
        // two unsigned decimal numbers throws RUV::Exception "Bad log trimming lengths ...".
        explicit TrimmLogMsgParam(const std::string& lengths);
        TrimmLogMsgParam(std::uint64_t head, std::uint64_t tail) : m_head(head), m_tail(tail) {}

        std::uint64_t m_head;
        std::uint64_t m_tail;  // 0 keeps no tail
    };

    // src and dst may be the same string.
    void TrimmLogMsg(const std::wstring& src, std::wstring& dst, const TrimmLogMsgParam& param);
    void TrimmLogMsg(std::wstring& msg, const TrimmLogMsgParam& param);
    void TrimmLogMsg(const QString& src, QString& dst, const TrimmLogMsgParam& param);
    void TrimmLogMsg(QString& msg, const TrimmLogMsgParam& param);

    // The trimming mode of the log root: only llRestricted trims. A smart enum: an unknown name
    // given to FromString with raise set throws OxMeta::SmartEnum::ConvertionException, and
    // SetValueIndex with an index of 3 or more is the hard assertion "RawInfo().IsValidIndex(val)".
    OX_SMART_ENUM(HLLogLevel, llDisabled, llRestricted, llNoLim);

    // Switches the root's trimming on exactly for llRestricted. The lengths text ("<head>/<tail>")
    // is read on the first call and kept from then on. Any thread.
    void SetLogTrimmMode(OxLogV2::LogRoot& root, const HLLogLevel& mode, const std::string& lengths);
    // The same with the lengths of the application configuration (m_logOxLogTrimm); does nothing
    // while the configuration does not exist. Any thread.
    void SetLogTrimmMode(OxLogV2::LogRoot& root, const HLLogLevel& mode);
}  // namespace AppUtils
