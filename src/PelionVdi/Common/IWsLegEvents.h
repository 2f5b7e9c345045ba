#pragma once

// What the relay's side toward the JS media engine (WsLeg) tells its owner. Called on the leg's
// message thread, synchronously, from inside the leg's handlers.

#include <string>

#include "OxMeta/OxMetaEnum.h"
#include "Utils/IBasicInterface.h"

namespace PelionVdi
{
    namespace Ws2VirtCh
    {
        class Message;
    }

    namespace Common
    {
        class IWsLegEvents : public Utils::IBasicInterface
        {
        public:
            // Connected: a new engine connection (the leg has a new protocol object, ids from 0).
            // Disconnected: the connection is gone (info: the transport's error, if any).
            // ProtoErr: a text from the engine was refused (info: why); the connection stays.
            OX_SMART_ENUM(State, Connected, Disconnected, ProtoErr);

            struct StateInfo
            {
                StateInfo() = default;
                StateInfo(State state, const std::wstring& info) : m_state(state), m_info(info) {}

                // The state's name, then "('<info>')" when there is an info.
                std::wstring ToString() const;

                State m_state;
                std::wstring m_info;
            };

            virtual void WsOnStateChanged(const StateInfo& info) = 0;
            // One message from the engine, in arrival order.
            virtual void WsOnData(const Ws2VirtCh::Message& msg) = 0;
            // The transport's answer to IWsTransp::RequestSendRoom.
            virtual void WsOnSendRoom() {}
        };
    }  // namespace Common
}  // namespace PelionVdi
