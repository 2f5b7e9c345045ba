/*
 * Renders a link's state as one line of wide text, as ShMemTransp logs it.
 */
#include "MediaBridgeControl/MbcTransp.h"

#include "Utils/StringUtils.h"

namespace MediaBridgeControl
{
    std::wstring MbcTranspState::ToString() const
    {
        // Widened first, because the description compared and joined below is wide.
        const std::wstring name = Utils::LocaleStringToUnicode(state.ToString());
        if (description.empty() || description == name)
        {
            return name;
        }
        return name + L" " + description;
    }
}  // namespace MediaBridgeControl
