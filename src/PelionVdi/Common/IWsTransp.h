#pragma once

// The media host's local WebSocket side as the relay sees it: one engine connection at a time,
// whole text messages both ways as UTF-8 bytes (shared, never widened on their way: the WebSocket
// layer makes them from the frames' text and the frames' text from them), five events, and flow
// control both ways.
//
//     const Utils::NotificationHandle sub = transp.Subscribe([](const IWsTransp::Event& ev) {
//         if (const auto* data = boost::get<IWsTransp::EvData>(&ev)) Handle(data->text);
//     });
//     if (transp.Connected()) transp.Send(utf8);
//
// Every operation runs on the message thread that owns the implementation, and every event is
// delivered there, synchronously, from inside the handler that raised it. A subscriber must not
// subscribe, drop a handle or make the transport notify again from inside an event (the list is
// frozen during a pass); Send, PauseReceiving and RequestSendRoom are allowed.
//
// Flow control, for a relay whose other side can be slower than the engine:
//
//     // EvData: the link is backed up: the engine's texts wait (its socket blocks) until it drains
//     if (!link.SendData(...)) transp.PauseReceiving(true);
//     // the link drained
//     transp.PauseReceiving(false);
//     // after a Send toward the engine
//     if (transp.UnsentBytes() > c_high) { StopTakingFromTheLink(); transp.RequestSendRoom(c_low); }
//     // EvSendRoom
//     GoOnTakingFromTheLink();
//
// The defaults do no flow control: nothing counts as unsent, no room is ever asked for (so none
// is answered) and pausing does nothing.

#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/variant.hpp>

#include "OxNet/HostAddr.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"
#include "Utils/Notification.h"

namespace PelionVdi
{
    namespace Common
    {
        class IWsTransp : public Utils::IBasicInterface
        {
        public:
            // The engine's connection came up (true) or is gone (false). While Connected() is
            // false no EvState true is outstanding: the transport stops counting itself connected
            // before it tells anyone about a loss.
            struct EvState
            {
                bool connected = false;
            };

            // One text message from the engine, unchanged, as UTF-8 bytes. Texts arrive only
            // between an EvState true and the next EvState false.
            struct EvData
            {
                Utils::ByteArray text;
            };

            // "Client error: ..." or "Server error: ..." with the WebSocket layer's text.
            struct EvError
            {
                std::wstring text;
            };

            // The listener is up at addr (the port the system chose when 0 was asked for).
            struct EvStartListening
            {
                OxNet::HostAddr addr;
            };

            // The answer to RequestSendRoom: UnsentBytes() is at most the mark asked for, now.
            struct EvSendRoom
            {
            };

            // The index is part of the contract: 0 EvState, 1 EvData, 2 EvError, 3 EvStartListening,
            // 4 EvSendRoom.
            using Event = boost::variant<EvState, EvData, EvError, EvStartListening, EvSendRoom>;
            using EventFn = boost::function<void(const Event&)>;

            // One text message to the engine, UTF-8 bytes (shared, not copied). What happens to a
            // text that cannot go out now (held or dropped) is the implementation's; it never throws
            // for it. counted: the text counts in CountedWritten once it has been written.
            virtual void Send(const Utils::ByteArray& text, bool counted = false) = 0;
            // fn receives every later event until the handle is destroyed.
            virtual Utils::NotificationHandle Subscribe(const EventFn& fn) = 0;
            // Whether the engine counts as connected: Send reaches it (now or once it is back).
            virtual bool Connected() const = 0;

            // The bytes (UTF-8) of the texts sent that have not yet been handed to the system
            // toward the engine, including those held for it. Never below the truth; it may stand
            // above it for a while (RequestSendRoom then brings it down to date).
            virtual std::uint64_t UnsentBytes() const { return 0; }
            // How many texts sent with `counted` have been handed to the system toward the engine
            // (written to its socket) so far. A counted text that is dropped, or held for an engine
            // that does not come back, or left in a connection that ends before it was written never
            // counts; one written may count a little late (as UnsentBytes may stand above the truth).
            virtual std::uint64_t CountedWritten() const { return 0; }
            // Texts of the engine that the transport dropped before raising them, so far: those of a
            // connection that ended while they waited for the relay (at least those that had reached
            // the relay's thread), those refused whole for their size (the connection was closed
            // with 1009), and binary messages (the engine speaks text only). None by default.
            struct TextDrops
            {
                // The reason of `binary` in the transport's records and in the relay's end record.
                static constexpr const char* c_binaryReason = "binary instead of text";

                std::uint64_t connectionEnded = 0;
                std::uint64_t overLimit = 0;
                std::uint64_t binary = 0;
            };
            virtual TextDrops TextsDropped() const { return TextDrops(); }
            // How many texts sent with `counted` were held for an engine that did not come back and
            // dropped when the wait for it (a reconnection grace) ended, so far; they never count in
            // CountedWritten. None by default.
            virtual std::uint64_t CountedDroppedAtGraceEnd() const { return 0; }
            // Asks for one EvSendRoom once UnsentBytes() <= atMost, raised from a message of its
            // own (also when that holds at once, never from inside this call); UnsentBytes() <=
            // atMost holds as it is raised. A later request replaces an unanswered one. While the
            // engine is gone for good (after EvState false) nothing waits, so the answer comes
            // soon; texts held for an engine that does not come back are dropped, so a request
            // waiting on them is answered after the loss events.
            virtual void RequestSendRoom(std::uint64_t atMost) {}
            // Paused, the engine's texts are held (in order) instead of being raised as EvData, and
            // once the hold is full the engine's socket blocks; resumed, they are raised first,
            // from later messages (never from inside this call), and a handler that pauses again
            // stops the rest. Holds for later connections too. State and error events are not
            // held: a loss is heard at once, and texts the engine sent before it still come on
            // resume as long as the loss stays hidden (a grace period); once EvState false is
            // raised they are dropped, with a warning, as no text follows it.
            virtual void PauseReceiving(bool paused) {}
        };
    }  // namespace Common
}  // namespace PelionVdi
