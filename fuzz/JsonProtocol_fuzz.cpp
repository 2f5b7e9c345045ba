// The JSON message protocol as the media host runs it (the UTF-16 escape repair installed), fed the
// engine's texts: UTF-8 bytes as the relay gets them, one WebSocket message per input. Every message that parses is
// answered the way the relay would (a "send" with "recv" and "error", a "request_exit" with
// "error", a "request_info" with "response_info" and "transport_state"), through the same
// protocol object, so the numbering runs on across inputs.
//
// Oracles besides the sanitizers: only the RUV::Exception family leaves ParseMessage; a parsed
// message agrees with the text (the version is accepted, "id" reads as the message's id, the class
// is the one "type" names); every answer is one line of printable ASCII that reads back as JSON
// with "ver" "1.1", the next number of the counter as "id" and the refused message's id as
// "id_orig"; a payload without surrogates comes back unchanged (as text: bytes that are not UTF-8
// come back as the decoder reads them).
//
// The log directions are removed: the protocol logs every message, and the default in-memory store
// and temporary file would grow for the whole run. The records are still formatted.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "FuzzQuietLog.h"
#include "FuzzSupport.h"
#include "OxLogV2/Log.h"
#include "PelionVdi/Ws2VirtCh/JsonProtocol.h"
#include "Utils/DelayInit.h"
#include "Utils/JsonFixUtf16.h"
#include "Utils/JsonReader.h"
#include "Utils/StringUtils.h"

namespace
{
    using namespace PelionVdi::Ws2VirtCh;

    std::wstring g_lastSent;

    Protocol& Proto()
    {
        static OxLogV2::Log s_log(OxLogV2::RootNode(), "JsonProtocolFuzz");
        static Protocol s_proto(s_log,
                                [](const Utils::ByteArray& text, bool) { g_lastSent = Utils::Utf8BytesToWstring(text); });
        return s_proto;
    }

    bool HasSurrogate(const std::wstring& text)
    {
        for (const wchar_t c : text)
        {
            if (c >= 0xD800 && c <= 0xDFFF)
            {
                return true;
            }
        }
        return false;
    }

    std::string Narrow(const std::wstring& text)
    {
        return Utils::WstringToUtf8(text);
    }

    // Sends msg and checks the text that went out; returns it read back.
    template <class T>
    Utils::JsonNode SendAndRead(const T& msg, const wchar_t* type)
    {
        Protocol& proto = Proto();
        const std::int64_t id = proto.NextId();
        g_lastSent.clear();
        proto.Send(msg);
        for (const wchar_t c : g_lastSent)
        {
            if (c < 0x20 || c > 0x7E)
            {
                OxFuzz::Fail("an answer holds a character that is not printable ASCII: " + Narrow(g_lastSent));
            }
        }
        if (proto.NextId() != id + 1)
        {
            OxFuzz::Fail("the counter did not advance by one");
        }
        try
        {
            Utils::JsonNode node(g_lastSent);
            if (node[L"ver"].AsString() != L"1.1" || node[L"type"].AsString() != type || node[L"id"].AsInt() != id)
            {
                OxFuzz::Fail("an answer's envelope is wrong: " + Narrow(g_lastSent));
            }
            return node;
        }
        catch (const RUV::Exception& e)
        {
            OxFuzz::Fail("an answer does not read back: " + Narrow(e.Message()) + " in " + Narrow(g_lastSent));
        }
    }

    void ExpectText(const Utils::JsonNode& node, const wchar_t* member, const std::wstring& expected)
    {
        if (!HasSurrogate(expected) && node[member].AsString() != expected)
        {
            OxFuzz::Fail("a text came back changed in " + Narrow(g_lastSent));
        }
    }

    void Answer(const Message& message)
    {
        const std::int64_t id = message.Base().m_id;
        if (const auto send = message.As<MsgSend>())
        {
            MsgRecv recv;
            recv.m_data = send->m_data;
            recv.m_idOrig = id;
            const Utils::JsonNode back = SendAndRead(recv, MsgRecv::c_typeName);
            ExpectText(back, L"data", Utils::Utf8BytesToWstring(send->m_data));
            if (back[L"id_orig"].AsInt() != id)
            {
                OxFuzz::Fail("id_orig is not the id");
            }
            const Utils::JsonNode error =
                SendAndRead(MsgError(ErrKind::bad_state_for_send, send->m_method, id), MsgError::c_typeName);
            if (error.NodeExists(L"info") != !send->m_method.empty() || error[L"id_orig"].AsInt() != id)
            {
                OxFuzz::Fail("an error's optional members are wrong: " + Narrow(g_lastSent));
            }
            return;
        }
        if (const auto exit = message.As<MsgRequestExit>())
        {
            const Utils::JsonNode error = SendAndRead(MsgError(ErrKind::generic, exit->m_reason, id), MsgError::c_typeName);
            if (!exit->m_reason.empty())
            {
                ExpectText(error, L"info", exit->m_reason);
            }
            return;
        }
        if (message.As<MsgRequestInfo>())
        {
            MsgResponseInfo info;
            info.m_vdiInfo = L"N/A";
            info.m_platformInfo = PelionVdi::VdiOs::GetPlatformInfo();
            SendAndRead(info, MsgResponseInfo::c_typeName);
            MsgTranspState state;
            state.m_connected = (id & 1) != 0;
            state.m_resuming = (id & 2) != 0;
            const Utils::JsonNode node = SendAndRead(state, MsgTranspState::c_typeName);
            if (node.NodeExists(L"resuming") != state.m_resuming)
            {
                OxFuzz::Fail("\"resuming\" present when false or absent when true");
            }
            return;
        }
        OxFuzz::Fail("a parsed message of no incoming class: " + message.Info());
    }

    void Check(const Utils::ByteArray& text, const Message& message)
    {
        const Utils::JsonNode node(text);
        if (Protocol::CompatVersions().count(node[L"ver"].AsString()) == 0)
        {
            OxFuzz::Fail("a message of a version that is not accepted");
        }
        if (node[L"id"].AsInt() != message.Base().m_id)
        {
            OxFuzz::Fail("the message's id is not its \"id\"");
        }
        const std::wstring type = node[L"type"].AsString();
        const std::string info = message.Info();
        if ((type == L"send") != (info == "PelionVdi::Ws2VirtCh::MsgSend") ||
            (type == L"request_exit") != (info == "PelionVdi::Ws2VirtCh::MsgRequestExit") ||
            (type == L"request_info") != (info == "PelionVdi::Ws2VirtCh::MsgRequestInfo"))
        {
            OxFuzz::Fail("the message's class is not the one its type names: " + info);
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    // As in the media host: the repair installs itself from a deferred initialiser (the library is
    // linked whole), the log root from another.
    Utils::DelayInitHost::Inst().DoInit();
    if (Utils::g_jsonFixUtf16Hook != &Utils::JsonFixUtf16)
    {
        OxFuzz::Fail("the JSON escape repair is not installed as the reader's hook");
    }
    OxFuzz::DropLogRecords();
    Proto();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Utils::ByteArray text = size == 0 ? Utils::ByteArray() : Utils::ByteArray(data, size);
    std::unique_ptr<Message> message;
    try
    {
        message = std::make_unique<Message>(Proto().ParseMessage(text));
    }
    catch (const RUV::Exception&)
    {
        return 0;
    }
    catch (const std::exception& e)
    {
        OxFuzz::Fail(std::string("an undocumented exception left ParseMessage: ") + e.what());
    }
    try
    {
        Check(text, *message);
        Answer(*message);
    }
    catch (const RUV::Exception& e)
    {
        OxFuzz::Fail("checking a parsed message threw: " + Narrow(e.Message()));
    }
    return 0;
}
