/*
 * Raises the cast error for AnyValueHolder::As outside the template, so the header itself needs no
 * fmt include.
 */
#include "Utils/AnyValueHolder.h"

#include <fmt/format.h>

namespace Utils
{
    void AnyValueHolder::ThrowBadCast(const std::type_info& held, const std::type_info& wanted)
    {
        RUV::DoExceptionPayload<RUV::Exception>(
            RUV_LOCATION, RUV::ToWide(fmt::format("AnyValueHolder can't cast '{}' to '{}'", held.name(), wanted.name())),
            boost::any());
    }
}  // namespace Utils
