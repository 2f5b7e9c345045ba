#pragma once

// The media host's local WebSocket side as the relay sees it: one engine connection at a time,
// whole text messages both ways, and four events.
//
//     const Utils::NotificationHandle sub = transp.Subscribe([](const IWsTransp::Event& ev) {
//         if (const auto* data = boost::get<IWsTransp::EvData>(&ev)) Handle(data->text);
//     });
//     if (transp.Connected()) transp.Send(L"{...}");
//
// Every operation runs on the message thread that owns the implementation, and every event is
// delivered there, synchronously, from inside the handler that raised it. A subscriber must not
// subscribe, drop a handle or make the transport notify again from inside an event (the list is
// frozen during a pass); Send is allowed.

#include <string>

#include <boost/function.hpp>
#include <boost/variant.hpp>

#include "OxNet/HostAddr.h"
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

            // One text message from the engine, unchanged. Texts arrive only between an EvState true
            // and the next EvState false.
            struct EvData
            {
                std::wstring text;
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

            // The index is part of the contract: 0 EvState, 1 EvData, 2 EvError, 3 EvStartListening.
            using Event = boost::variant<EvState, EvData, EvError, EvStartListening>;
            using EventFn = boost::function<void(const Event&)>;

            // One text message to the engine. What happens to a text that cannot go out now (held
            // or dropped) is the implementation's; it never throws for it.
            virtual void Send(const std::wstring& text) = 0;
            // fn receives every later event until the handle is destroyed.
            virtual Utils::NotificationHandle Subscribe(const EventFn& fn) = 0;
            // Whether the engine counts as connected: Send reaches it (now or once it is back).
            virtual bool Connected() const = 0;
        };
    }  // namespace Common
}  // namespace PelionVdi
