#pragma once

// The two command lists of the media-bridge control protocol: a message type's position is its
// command id on the wire, so never reorder, insert or remove an entry. DevVolume stands in both
// lists: id 9 as a request, id 4 as a response.
//
//     MbProtocol::MbProto<1, MediaBridgeControl::RequestList, MediaBridgeControl::RespList>
//         endpoint(true, log, send, onPacket);   // receives requests, sends responses
//
// Kept apart from DataTypes.h, whose messages are also read below the packet layer.

#include "MbProtocol/MbPacket.h"
#include "MediaBridgeControl/DataTypes.h"

namespace MediaBridgeControl
{
    // What the controlling peer asks; travels with the request flag set.
    class RequestList : public MbProtocol::CommandList
    {
    public:
        RequestList() : MbProtocol::CommandList(true)
        {
            Add<StreamStartData>();        // 0
            Add<StreamStopData>();         // 1
            Add<GlobalState>();            // 2
            Add<DtmfData>();               // 3
            Add<DtmfPlayer>();             // 4
            Add<DtmfDetector>();           // 5
            Add<SetAudioDeviceRequest>();  // 6
            Add<SetSpkDigitalLevel>();     // 7
            Add<SetMicDigitalLevel>();     // 8
            Add<DevVolume>();              // 9
        }
    };

    // What the endpoint side answers; travels with the request flag clear.
    class RespList : public MbProtocol::CommandList
    {
    public:
        RespList() : MbProtocol::CommandList(false)
        {
            Add<Error>();                  // 0
            Add<ClientInfo>();             // 1
            Add<ClientEvent>();            // 2
            Add<AudioDeviceListUpdate>();  // 3
            Add<DevVolume>();              // 4
        }
    };
}  // namespace MediaBridgeControl
