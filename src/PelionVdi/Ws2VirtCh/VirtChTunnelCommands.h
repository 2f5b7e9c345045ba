#pragma once

// The two commands of the tunnel between the media host and the hosted side. Their msgpack bodies
// are the fields below in registration order; never reorder or retype a field.

#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "OxMeta/OxMetaInfo.h"
#include "OxMeta/OxMetaObject.h"
#include "Utils/ByteArray.h"

namespace PelionVdi
{
    namespace VirtChTunnel
    {
        // One payload of the engine's "send" / "recv". At most one of m_strData (plain UTF-8 text)
        // and m_binData (the zlib stream of it) carries the payload.
        class Data : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
        {
        public:
            Data() : m_id(0) { Clear(); }

            boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
            {
                const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
                info->Add("m_id", &m_id);
                info->Add("m_strData", &m_strData);
                info->Add("m_binData", &m_binData);
                return info;
            }

            std::int64_t m_id;
            std::string m_strData;
            Utils::ByteArray m_binData;
        };

        // Whether the sender's WebSocket peer is connected.
        class RemoteSideStatus : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
        {
        public:
            RemoteSideStatus() : m_connected(false) { Clear(); }

            boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
            {
                const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
                info->Add("m_connected", &m_connected);
                return info;
            }

            bool m_connected;
        };
    }  // namespace VirtChTunnel
}  // namespace PelionVdi
