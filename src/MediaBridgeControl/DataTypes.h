/*
 * Defines the records that the two ends of the media-bridge link exchange. A record keeps its data
 * in public fields, and its MakeMetaInfo registers their names and addresses, so that shared code
 * can handle the record without knowing its class. Constructors give plain numbers and flags a
 * start value and then call Clear(). AudioDevice and AudioDeviceList also serve as fields of other
 * records, so a change to one of them changes the layout of the records around it. Nothing
 * registered here carries a version or marks a field as optional, so both ends must be built with
 * the same registrations.
 */
#pragma once

// The messages of the media-bridge control protocol and their nested records. Each message's
// msgpack body is its fields in registration order; never reorder or retype a field. A new message
// is cleared: empty texts and lists, false, zero, and its smart enum at its first entry.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "OxMeta/OxMetaEnum.h"
#include "OxMeta/OxMetaInfo.h"
#include "OxMeta/OxMetaObject.h"

namespace MediaBridgeControl
{
    // Keep DtmfPlayCompleted first: a cleared ClientEvent holds the first entry, so a new entry
    // put in front of it would change what a fresh event says.
    OX_SMART_ENUM(ClientEventType, DtmfPlayCompleted, DtmfOffsPlayCompleted, DtmfDetected);

    // Starts a named media stream with its local and remote SDP texts.
    class StreamStartData : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        // Clear() is called in the constructor of the concrete class on purpose: here the fields
        // already exist and a virtual call reaches this class's MakeMetaInfo. From a base class
        // constructor it would not get that far.
        StreamStartData() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            // The description is built from this object's own address and, below, those of its
            // fields. It therefore belongs to this one instance and must neither outlive it nor be
            // used for another.
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            // All three fields are plain strings, so swapping two of these lines would still give
            // a well-formed body, with the name or an SDP text arriving in the wrong field.
            info->Add("m_name", &m_name);
            info->Add("m_localSdp", &m_localSdp);
            info->Add("m_remoteSdp", &m_remoteSdp);
            return info;
        }

        std::string m_name;
        std::string m_localSdp;
        std::string m_remoteSdp;
    };

    // Stops a named media stream.
    class StreamStopData : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        StreamStopData() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_name", &m_name);
            return info;
        }

        std::string m_name;
    };

    // The global muted flag.
    class GlobalState : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        // A bool has no value of its own after construction, so the initializer list sets it
        // before Clear() touches the record. Strings and vectors need no such entry because they
        // construct empty.
        GlobalState() : m_muted(false) { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_muted", &m_muted);
            return info;
        }

        bool m_muted;
    };

    // DTMF digits to send on a stream.
    class DtmfData : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        DtmfData() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_streamName", &m_streamName);
            // The digits travel as text, not as a number, so leading zeros and signs such as * and
            // # are kept: "007#" stays four characters.
            info->Add("m_digits", &m_digits);
            return info;
        }

        std::string m_streamName;
        std::string m_digits;
    };

    // DTMF text to play.
    class DtmfPlayer : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        DtmfPlayer() : m_withOffset(false) { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_name", &m_name);
            info->Add("m_dtmf", &m_dtmf);
            info->Add("m_withOffset", &m_withOffset);
            return info;
        }

        std::string m_name;
        std::string m_dtmf;
        bool m_withOffset;
    };

    // Starts or stops DTMF detection.
    class DtmfDetector : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        // A cleared record means stop, because m_start is false. A sender that wants detection to
        // begin must set the flag itself.
        DtmfDetector() : m_start(false) { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_name", &m_name);
            info->Add("m_start", &m_start);
            return info;
        }

        std::string m_name;
        bool m_start;
    };

    // One audio device: its internal and its display name.
    class AudioDevice : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        AudioDevice() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            // This record is nested in SetAudioDeviceRequest and in AudioDeviceList, so a field
            // added here also changes the bodies of those two and of AudioDeviceListUpdate.
            info->Add("m_pjName", &m_pjName);
            info->Add("m_uiName", &m_uiName);
            return info;
        }

        std::wstring m_pjName;
        std::wstring m_uiName;
    };

    // Selects the microphone and the speaker.
    class SetAudioDeviceRequest : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        SetAudioDeviceRequest() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            // The microphone comes first here, while AudioDeviceListUpdate registers the speakers
            // first. Both fields have the same type, so a mix-up would exchange the two devices
            // without a type error.
            info->Add("m_microphone", &m_microphone);
            info->Add("m_speaker", &m_speaker);
            return info;
        }

        AudioDevice m_microphone;
        AudioDevice m_speaker;
    };

    // The speaker's digital level.
    class SetSpkDigitalLevel : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        SetSpkDigitalLevel() : m_level(0) { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            // The body is a single 32-bit number, just as in SetMicDigitalLevel. The bodies do not
            // tell the two messages apart; the packet's command type has to.
            info->Add("m_level", &m_level);
            return info;
        }

        std::int32_t m_level;
    };

    // The microphone's digital level.
    class SetMicDigitalLevel : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        SetMicDigitalLevel() : m_level(0) { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            // A new message already carries 0, so a sender that leaves m_level unset sends a level
            // of 0, and the receiver cannot tell this from an intended one.
            info->Add("m_level", &m_level);
            return info;
        }

        std::int32_t m_level;
    };

    // A device's volume; travels both as a request and as a response.
    class DevVolume : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        DevVolume() : m_deviceType(0), m_deviceVolume(0.0f) { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            // One layout serves both directions: the client receives it through OnDevVolume and
            // sends it through SendPlatformDevLevelChaned. A change made for one direction changes
            // the other as well.
            info->Add("m_deviceType", &m_deviceType);
            info->Add("m_deviceName", &m_deviceName);
            info->Add("m_deviceVolume", &m_deviceVolume);
            return info;
        }

        std::int32_t m_deviceType;
        std::wstring m_deviceName;
        float m_deviceVolume;
    };

    // An error text.
    class Error : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        Error() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_err", &m_err);
            return info;
        }

        std::wstring m_err;
    };

    // Client information as JSON text.
    class ClientInfo : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        ClientInfo() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            // The JSON travels as one opaque text. A new key inside it needs no change to the
            // registration, and its syntax is not checked by this record.
            info->Add("m_jsonInfo", &m_jsonInfo);
            return info;
        }

        std::wstring m_jsonInfo;
    };

    // An event of the client, with its texts.
    class ClientEvent : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        // m_type gets its value from Clear(), not from an initializer list. A new event thus reads
        // DtmfPlayCompleted until the sender sets the type it means.
        ClientEvent() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_sender", &m_sender);
            info->Add("m_type", &m_type);
            // The type does not fix how many texts come with an event, so a receiver must check
            // the size before it takes an element by position.
            info->Add("m_data", &m_data);
            return info;
        }

        std::string m_sender;
        ClientEventType m_type;
        std::vector<std::string> m_data;
    };

    // A list of devices; m_input tells whether they are input devices.
    class AudioDeviceList : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        AudioDeviceList() : m_input(false), m_default(0) { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            // The elements are records themselves, described by AudioDevice's own MakeMetaInfo;
            // this line does not repeat their fields.
            info->Add("m_devices", &m_devices);
            info->Add("m_input", &m_input);
            info->Add("m_default", &m_default);
            return info;
        }

        std::vector<AudioDevice> m_devices;
        bool m_input;
        // 0 is also what a new list without devices holds, so look at m_devices before giving this
        // value a meaning.
        std::int32_t m_default;
    };

    // The speakers' and the microphones' device lists.
    class AudioDeviceListUpdate : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
    {
    public:
        AudioDeviceListUpdate() { Clear(); }

        boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
        {
            const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
            info->Add("m_speakers", &m_speakers);
            info->Add("m_microphones", &m_microphones);
            return info;
        }

        AudioDeviceList m_speakers;
        // Both nested lists start with m_input false, so whoever fills this one must set its flag
        // to true; the field's place in the update does not do that.
        AudioDeviceList m_microphones;
    };
}  // namespace MediaBridgeControl
