#pragma once

// The JSON message protocol between the JS media engine and the media host: one JSON object per
// WebSocket text message, in both directions. Texts are UTF-8 bytes both ways, and so are the
// payloads ("data" of "send" and "recv"): a payload goes from the engine's text to the tunnel, and
// from the tunnel into the engine's text, without being widened.
//
//     Protocol proto(m_log, [this](const Utils::ByteArray& text, bool counted) { m_ws->Send(text, counted); });
//     Message msg = proto.ParseMessage(utf8);          // throws on anything that is not a message
//     if (auto send = msg.As<MsgSend>()) { ... send->m_data ... }
//     MsgRecv recv;
//     recv.m_data = payload;
//     recv.m_idOrig = 7;
//     proto.Send(recv);   // {"ver":"1.1","type":"recv","id":0,"data":"...","id_orig":7}
//
// Envelope: "ver" (written "1.1"; "1.0" and "1.1" accepted), "type" (case-sensitive) and "id"
// (signed 64-bit). Members that a type does not name are ignored on input. Output is compact JSON
// (no blanks, no line breaks), members in the order "ver", "type", "id", then the type's own;
// characters outside printable ASCII are written as \u escapes.
//
// Numbering of outgoing messages: every message goes out with the next number of this object's
// counter (0, 1, 2, ... across all types). The counter restarts only through RestartNumbering,
// which the owner calls when the relay learns of a new engine connection; a reconnection that the
// WebSocket side hides (within its grace period) keeps the running numbers.
//
// Received texts come from another program: anything malformed is an exception (never a crash, a
// hard assertion or a partial message); the text of each failure is listed at ParseMessage.
//
// Thread-safety: none. A Protocol is used on its owner's message thread only; the message classes
// are plain values.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "OxLogV2/Log.h"
#include "OxMeta/OxMetaEnum.h"
#include "PelionVdi/Ws2VirtCh/VdiOsInfo.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ByteArray.h"
#include "Utils/JsonNode.h"

namespace PelionVdi
{
    namespace Ws2VirtCh
    {
        // The "name" of an "error" message. The media host sends bad_msg_format (a text that did
        // not parse) and bad_state_for_send (a "send" that could not be forwarded).
        OX_SMART_ENUM(ErrKind, generic, bad_state_for_send, bad_msg_format, win_service);

        // Base of every message, incoming and outgoing.
        class MsgBase : boost::noncopyable
        {
        public:
            // The payload text for the data log, when the message carries one worth showing.
            virtual boost::optional<std::wstring> GetData() const;
            virtual ~MsgBase();

            // Incoming: the engine's "id". Outgoing: c_idFromCounter takes the protocol's next
            // number; another value is written as it is.
            static constexpr std::int64_t c_idFromCounter = -1;
            std::int64_t m_id = c_idFromCounter;

        protected:
            MsgBase() = default;
            // Reads "id" (required, a 64-bit signed integer).
            explicit MsgBase(const Utils::JsonNode& node);
        };

        // ---- Incoming (engine to media host) ----

        // "send": a payload to tunnel to the hosted side.
        class MsgSend : public MsgBase
        {
        public:
            static const wchar_t* const c_typeName;  // "send"

            MsgSend() = default;
            // "data" is required; "method" is optional (absent: empty).
            explicit MsgSend(const Utils::JsonNode& node);

            // The "method" member as text, or empty when the node has none.
            static std::wstring GetMethod(const Utils::JsonNode& node);

            // UTF-8 bytes (the engine's text's own, shared; null when empty).
            Utils::ByteArray m_data;
            // Kept, not used by the relay.
            std::wstring m_method;
        };

        // "request_exit": the engine asks the media host to end.
        class MsgRequestExit : public MsgBase
        {
        public:
            static const wchar_t* const c_typeName;  // "request_exit"

            MsgRequestExit() = default;
            // "reason" is required.
            explicit MsgRequestExit(const Utils::JsonNode& node);

            std::wstring m_reason;
        };

        // "request_info": the engine asks for "response_info".
        class MsgRequestInfo : public MsgBase
        {
        public:
            static const wchar_t* const c_typeName;  // "request_info"

            MsgRequestInfo() = default;
            explicit MsgRequestInfo(const Utils::JsonNode& node);
        };

        // ---- Outgoing (media host to engine) ----
        // Each class appends its own members (not the envelope) to an object in AddTo.

        // "recv": a payload from the hosted side; "data", "id_orig".
        class MsgRecv : public MsgBase
        {
        public:
            static const wchar_t* const c_typeName;  // "recv"

            // m_data re-written as compact JSON, or nothing when it is not a JSON object or array.
            boost::optional<std::wstring> GetData() const override;
            void AddTo(Utils::JsonObject& object) const;

            // UTF-8 bytes (written into the text without being widened; bytes that are not UTF-8 as
            // Utils::Utf8ToWstring reads them).
            Utils::ByteArray m_data;
            // The id of the tunnel Data that brought the payload.
            std::int64_t m_idOrig = 0;
        };

        // "transport_state": "connected", "remote_connected", and "resuming" only when true.
        class MsgTranspState : public MsgBase
        {
        public:
            static const wchar_t* const c_typeName;  // "transport_state"

            void AddTo(Utils::JsonObject& object) const;

            bool m_connected = false;
            bool m_remoteConnected = false;
            bool m_resuming = false;
        };

        // "response_info": "vdi_info", "device_vendor", "os_kind", "cpu_arch", "os_full", always all.
        class MsgResponseInfo : public MsgBase
        {
        public:
            static const wchar_t* const c_typeName;  // "response_info"

            void AddTo(Utils::JsonObject& object) const;

            std::wstring m_vdiInfo;
            VdiOs::PlatformInfo m_platformInfo;
        };

        // "error": "name" (the ErrKind name), "info" only when not empty, "id_orig" only when set.
        class MsgError : public MsgBase
        {
        public:
            static const wchar_t* const c_typeName;  // "error"

            MsgError() = default;
            MsgError(ErrKind kind, const std::wstring& info, const boost::optional<std::int64_t>& idOrig)
                : m_kind(kind), m_info(info), m_idOrig(idOrig)
            {
            }

            void AddTo(Utils::JsonObject& object) const;

            ErrKind m_kind;
            std::wstring m_info;
            // The "id" of the incoming message the error refers to.
            boost::optional<std::int64_t> m_idOrig;
        };

        // "status" (server role only; the media host never sends it): "vdi_detected", and when it
        // is true "vdi_info" (when not empty) and "vdi_kind" ("Azure" for an RDP session, else
        // "VMware").
        class MsgStatus : public MsgBase
        {
        public:
            static const wchar_t* const c_typeName;  // "status"

            void AddTo(Utils::JsonObject& object) const;

            bool m_vdiDetected = false;
            std::wstring m_vdiInfo;
            bool m_isRdp = false;
        };

        // One received message; never empty.
        class Message
        {
        public:
            // An empty pointer is a hard assertion ("m_msg").
            explicit Message(std::shared_ptr<const MsgBase> msg);

            // The message when it is a T (exactly), else empty.
            template <class T>
            std::shared_ptr<const T> As() const
            {
                const MsgBase& msg = *m_msg;
                if (typeid(msg) != typeid(T))
                {
                    return std::shared_ptr<const T>();
                }
                return std::static_pointer_cast<const T>(m_msg);
            }

            const MsgBase& Base() const { return *m_msg; }

            // The qualified class name, "PelionVdi::Ws2VirtCh::MsgSend", for log lines.
            std::string Info() const;

        private:
            std::shared_ptr<const MsgBase> m_msg;
        };

        // Both directions of the protocol for one engine connection.
        class Protocol : boost::noncopyable
        {
        public:
            // A text to send (UTF-8), and whether its sender counts it (Send's `counted`).
            using SendFn = std::function<void(const Utils::ByteArray& text, bool counted)>;

            // Creates the log nodes "Proto" under parentLog and "Data" under it. An empty sendFn is
            // a hard assertion ("m_sendFn").
            Protocol(const OxLogV2::Log& parentLog, SendFn sendFn);
            ~Protocol();

            // The message in text. Throws (RUV::Exception family) and returns nothing partial:
            // - not JSON: the JSON reader's error ("JSON format is incorrect: ...");
            // - "ver", "type", "id" or a required member missing: "Node \"<name>\" does not
            //   exist.\nParent node: ...";
            // - "id" not an integer, or a member that cannot be read as text (object, array,
            //   null): "Could not convert value of node '<name>' to ...";
            // - "id" above the signed 64-bit range: "Node \"id\" is out of the signed 64-bit
            //   range: <value>";
            // - "ver" not accepted: "Bad version: <ver>";
            // - "type" unknown: "Can't find type in factory: <type>".
            // The text is UTF-8 (Utils::JsonReadUtf8); the wide form reads its UTF-8 form.
            Message ParseMessage(const Utils::ByteArray& utf8) const;
            Message ParseMessage(const std::wstring& text) const;

            // The message that node's "type" names; throws as ParseMessage (without the version
            // check).
            static Message ConstructMsg(const Utils::JsonNode& node);
            // node's "type" as text; throws when it is missing.
            static std::wstring GetTypeName(const Utils::JsonNode& node);
            // {"1.0", "1.1"}.
            static const std::set<std::wstring>& CompatVersions();
            // "1.1".
            static const wchar_t* const c_writeVersion;

            // Serialises msg and hands the text to the send function, with `counted`. T is one of
            // the outgoing classes (MsgRecv, MsgTranspState, MsgResponseInfo, MsgError, MsgStatus).
            template <class T>
            void Send(const T& msg, bool counted = false)
            {
                static_assert(std::is_base_of<MsgBase, T>::value, "a message class");
                Utils::JsonObject object = MakeEnvelope(T::c_typeName, msg.m_id);
                msg.AddTo(object);
                Emit(object, msg, counted);
            }

            // The id the next outgoing message takes from the counter.
            std::int64_t NextId() const { return m_nextId; }
            // The next outgoing message is numbered 0 again. Called when the relay learns of a new
            // engine connection, never for one that the WebSocket side kept hidden.
            void RestartNumbering() { m_nextId = 0; }

        private:
            Utils::JsonObject MakeEnvelope(const wchar_t* typeName, std::int64_t id);
            void Emit(const Utils::JsonObject& object, const MsgBase& msg, bool counted);

            OxLogV2::Log m_log;
            OxLogV2::Log m_dataLog;
            const SendFn m_sendFn;
            std::int64_t m_nextId = 0;
        };
    }  // namespace Ws2VirtCh
}  // namespace PelionVdi
