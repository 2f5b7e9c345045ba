#pragma once

// The packet of the shared-memory transport test: a running number and a payload.

#include <boost/make_shared.hpp>

#include "OxMeta/OxMetaInfo.h"
#include "OxMeta/OxMetaObject.h"
#include "Utils/ByteArray.h"

class TestPacket : public OxMeta::ObjectBaseCached<OxMeta::DefaultMetaCache>
{
public:
    TestPacket() : m_packetNum(0) { Clear(); }

    boost::shared_ptr<OxMeta::Info> MakeMetaInfo() override
    {
        const boost::shared_ptr<OxMeta::Info> info = boost::make_shared<OxMeta::Info>(this);
        info->Add("m_packetNum", &m_packetNum);
        info->Add("m_payload", &m_payload);
        return info;
    }

    int m_packetNum;
    Utils::ByteArray m_payload;
};
