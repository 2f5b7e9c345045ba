#pragma once

#include "Utils/LexicalCastEnumNames.h"

namespace PelionVdi
{
    namespace Common
    {
        // Kind of the local link between the plug-in and the media host.
        enum ClientTransportType
        {
            SharedMemory = 0,
            Tcp = 1,
        };
    }  // namespace Common
}  // namespace PelionVdi

namespace LexCastHelpers
{
    // The configuration and the command line spell the kinds exactly so.
    template <>
    struct EnumNames<PelionVdi::Common::ClientTransportType>
    {
        static constexpr EnumNameItem<PelionVdi::Common::ClientTransportType> c_items[] = {
            {PelionVdi::Common::SharedMemory, "SharedMemory"},
            {PelionVdi::Common::Tcp, "Tcp"},
        };

        static const auto& Items() { return c_items; }
    };
}  // namespace LexCastHelpers
