#include "PelionVdi/Ws2VirtCh/JsonProtocol.h"

#include <exception>
#include <map>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "Platform/PlatformTypeName.h"
#include "Utils/JsonWriter.h"
#include "Utils/StringUtils.h"

namespace PelionVdi
{
    namespace Ws2VirtCh
    {
        namespace
        {
            // Records of every message text, by direction; level User.
            const OxLogV2::Tag g_jsonProtoTagTx("Tx", OxLogV2::KnownLogLevel::User);
            const OxLogV2::Tag g_jsonProtoTagRx("Rx", OxLogV2::KnownLogLevel::User);

            using MsgFactoryFn = std::shared_ptr<const MsgBase> (*)(const Utils::JsonNode&);

            template <class T>
            std::shared_ptr<const MsgBase> MakeIncoming(const Utils::JsonNode& node)
            {
                return std::make_shared<const T>(node);
            }

            // Built once, on first use (a function-local static: safe against concurrent first use).
            const std::map<std::wstring, MsgFactoryFn>& IncomingFactory()
            {
                static const std::map<std::wstring, MsgFactoryFn> s_factory = {
                    {MsgRequestExit::c_typeName, &MakeIncoming<MsgRequestExit>},
                    {MsgSend::c_typeName, &MakeIncoming<MsgSend>},
                    {MsgRequestInfo::c_typeName, &MakeIncoming<MsgRequestInfo>},
                };
                return s_factory;
            }

            [[noreturn]] void ThrowProtocolError(const std::wstring& message)
            {
                RUV::DoExceptionPayload<RUV::Exception>(RUV_LOCATION, message, boost::any());
            }

            // Whether the first token of a text may open an object or an array: blanks (those the
            // JSON reader skips, and any other control character) are passed over; a '/' may start
            // a comment, so it counts as a maybe. A text that fails here can only fail to read as
            // a document, so it is refused without the reader: a refused read raises an exception,
            // and with it a stack trace, which would cost a plain-text payload far more than its
            // delivery.
            bool MayOpenJsonDocument(const Utils::ByteArray& data)
            {
                const unsigned char* p = data.IsEmpty() ? nullptr : data.GetConstData();
                const unsigned char* const end = p + data.Size();
                for (; p < end; ++p)
                {
                    if (*p <= ' ')
                    {
                        continue;
                    }
                    return *p == '{' || *p == '[' || *p == '/';
                }
                return false;
            }

            // The JSON text of a payload, compact; nothing when it is not an object or an array.
            boost::optional<std::wstring> PayloadAsJson(const Utils::ByteArray& data)
            {
                if (!MayOpenJsonDocument(data))
                {
                    return boost::none;
                }
                try
                {
                    return Utils::JsonNode(data).ToString();
                }
                catch (const std::exception&)
                {
                    return boost::none;
                }
            }
        }  // namespace

        const wchar_t* const MsgSend::c_typeName = L"send";
        const wchar_t* const MsgRequestExit::c_typeName = L"request_exit";
        const wchar_t* const MsgRequestInfo::c_typeName = L"request_info";
        const wchar_t* const MsgRecv::c_typeName = L"recv";
        const wchar_t* const MsgTranspState::c_typeName = L"transport_state";
        const wchar_t* const MsgResponseInfo::c_typeName = L"response_info";
        const wchar_t* const MsgError::c_typeName = L"error";
        const wchar_t* const MsgStatus::c_typeName = L"status";
        const wchar_t* const Protocol::c_writeVersion = L"1.1";

        // ---------------------------------------------------------------- messages

        boost::optional<std::wstring> MsgBase::GetData() const
        {
            return boost::none;
        }

        MsgBase::~MsgBase() = default;

        MsgBase::MsgBase(const Utils::JsonNode& node)
        {
            const Utils::JsonNode& id = node[L"id"];
            m_id = id.AsInt();
            // The reader keeps integers above the signed range as unsigned ones, which AsInt would
            // turn negative: such an id could never be handed back as the same number.
            if (m_id < 0)
            {
                const std::wstring text = id.AsString();
                if (text.empty() || text[0] != L'-')
                {
                    RUV::DoExceptionPayload<Utils::JsonNode::Error>(
                        RUV_LOCATION, L"Node \"id\" is out of the signed 64-bit range: " + text, boost::any());
                }
            }
        }

        MsgSend::MsgSend(const Utils::JsonNode& node)
            : MsgBase(node), m_data(node[L"data"].AsUtf8()), m_method(GetMethod(node))
        {
        }

        std::wstring MsgSend::GetMethod(const Utils::JsonNode& node)
        {
            const Utils::JsonNode::Ptr method = node.FindNode(L"method");
            return method ? method->AsString() : std::wstring();
        }

        MsgRequestExit::MsgRequestExit(const Utils::JsonNode& node) : MsgBase(node), m_reason(node[L"reason"].AsString())
        {
        }

        MsgRequestInfo::MsgRequestInfo(const Utils::JsonNode& node) : MsgBase(node) {}

        boost::optional<std::wstring> MsgRecv::GetData() const
        {
            return PayloadAsJson(m_data);
        }

        void MsgRecv::AddTo(Utils::JsonObject& object) const
        {
            object.Add(L"data", Utils::JsonValue::Utf8(m_data));
            object.Add(L"id_orig", m_idOrig);
        }

        void MsgTranspState::AddTo(Utils::JsonObject& object) const
        {
            object.Add(L"connected", m_connected);
            object.Add(L"remote_connected", m_remoteConnected);
            if (m_resuming)
            {
                object.Add(L"resuming", true);
            }
        }

        void MsgResponseInfo::AddTo(Utils::JsonObject& object) const
        {
            object.Add(L"vdi_info", m_vdiInfo);
            object.Add(L"device_vendor", m_platformInfo.VendorDeviceModel);
            object.Add(L"os_kind", m_platformInfo.PlatformOsName);
            object.Add(L"cpu_arch", m_platformInfo.PlatformArch);
            object.Add(L"os_full", m_platformInfo.PlatformOsFull);
        }

        void MsgError::AddTo(Utils::JsonObject& object) const
        {
            object.Add(L"name", Utils::LocaleStringToUnicode(m_kind.ToString()));
            if (!m_info.empty())
            {
                object.Add(L"info", m_info);
            }
            if (m_idOrig)
            {
                object.Add(L"id_orig", *m_idOrig);
            }
        }

        void MsgStatus::AddTo(Utils::JsonObject& object) const
        {
            object.Add(L"vdi_detected", m_vdiDetected);
            if (!m_vdiDetected)
            {
                return;
            }
            if (!m_vdiInfo.empty())
            {
                object.Add(L"vdi_info", m_vdiInfo);
            }
            object.Add(L"vdi_kind", m_isRdp ? L"Azure" : L"VMware");
        }

        // ---------------------------------------------------------------- Message

        Message::Message(std::shared_ptr<const MsgBase> msg) : m_msg(std::move(msg))
        {
            RUV_ASSERT(m_msg);
        }

        std::string Message::Info() const
        {
            const MsgBase& msg = *m_msg;
            // Demangled once per class: the name goes into a record of every received message.
            // Never destroyed: a late record at the process's end may still ask.
            static std::mutex* const s_mutex = new std::mutex();
            static std::map<std::type_index, std::string>* const s_names = new std::map<std::type_index, std::string>();
            const std::type_index type(typeid(msg));
            std::lock_guard<std::mutex> lock(*s_mutex);
            auto it = s_names->find(type);
            if (it == s_names->end())
            {
                it = s_names->emplace(type, Platform::FormatTypeidName(typeid(msg).name())).first;
            }
            return it->second;
        }

        // ---------------------------------------------------------------- Protocol

        Protocol::Protocol(const OxLogV2::Log& parentLog, SendFn sendFn)
            : m_log(parentLog, "Proto"), m_dataLog(m_log, "Data"), m_sendFn(std::move(sendFn))
        {
            RUV_ASSERT(m_sendFn);
        }

        Protocol::~Protocol() = default;

        const std::set<std::wstring>& Protocol::CompatVersions()
        {
            static const std::set<std::wstring> s_versions = {L"1.0", L"1.1"};
            return s_versions;
        }

        std::wstring Protocol::GetTypeName(const Utils::JsonNode& node)
        {
            return node[L"type"].AsString();
        }

        Message Protocol::ConstructMsg(const Utils::JsonNode& node)
        {
            const std::wstring type = GetTypeName(node);
            const auto& factory = IncomingFactory();
            const auto it = factory.find(type);
            if (it == factory.end())
            {
                ThrowProtocolError(L"Can't find type in factory: " + type);
            }
            return Message(it->second(node));
        }

        Message Protocol::ParseMessage(const std::wstring& text) const
        {
            return ParseMessage(Utils::WstringToUtf8Bytes(text));
        }

        Message Protocol::ParseMessage(const Utils::ByteArray& text) const
        {
            const Utils::JsonNode node(text);
            const std::wstring version = node[L"ver"].AsString();
            if (CompatVersions().count(version) == 0)
            {
                ThrowProtocolError(L"Bad version: " + version);
            }
            Message message = ConstructMsg(node);
            if (m_log.Active(g_jsonProtoTagRx.Level()))
            {
                // Joined by hand: the formatter would copy a long text character by character.
                const std::wstring record = L"recv " + node.ToString();
                m_log.PutRecord(g_jsonProtoTagRx, record, OxLogV2::Log::PutMode::NoCheck);
            }
            if (m_dataLog.Active(g_jsonProtoTagRx.Level()))
            {
                if (const std::shared_ptr<const MsgSend> send = message.As<MsgSend>())
                {
                    // Logging never fails a parse: a payload that is not JSON is simply not shown.
                    if (const boost::optional<std::wstring> json = PayloadAsJson(send->m_data))
                    {
                        m_dataLog.PutRecord(g_jsonProtoTagRx, *json, OxLogV2::Log::PutMode::NoCheck);
                    }
                }
            }
            return message;
        }

        Utils::JsonObject Protocol::MakeEnvelope(const wchar_t* typeName, std::int64_t id)
        {
            if (id == MsgBase::c_idFromCounter)
            {
                id = m_nextId++;
            }
            Utils::JsonObject object;
            object.Add(L"ver", c_writeVersion);
            object.Add(L"type", typeName);
            object.Add(L"id", id);
            return object;
        }

        void Protocol::Emit(const Utils::JsonObject& object, const MsgBase& msg, bool counted)
        {
            // Compact: no option bits (the pretty layouts put line breaks into the message).
            const Utils::ByteArray text = Utils::JsonWriteUtf8(object.Members(), 0);
            if (m_log.Active(g_jsonProtoTagTx.Level()))
            {
                const std::wstring record = L"send " + Utils::Utf8BytesToWstring(text);
                m_log.PutRecord(g_jsonProtoTagTx, record, OxLogV2::Log::PutMode::NoCheck);
            }
            if (m_dataLog.Active(g_jsonProtoTagTx.Level()))
            {
                const boost::optional<std::wstring> data = msg.GetData();
                if (data && !data->empty())
                {
                    m_dataLog.PutRecord(g_jsonProtoTagTx, *data, OxLogV2::Log::PutMode::NoCheck);
                }
            }
            m_sendFn(text, counted);
        }
    }  // namespace Ws2VirtCh
}  // namespace PelionVdi
