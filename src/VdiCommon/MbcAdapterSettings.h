#pragma once

// Readers of the channel adapter's two test-aid keys of config.ini:
//   "MbcAdapterMaxPacketSize"  a whole number of bytes, 1 or more, that lowers the channel's packet
//                              size ("1200")
//   "MbcAdapterLoss"           the packet-loss emulator's option text, both keys required
//                              ("dropAfterSec=30; dropWholePack=true")
// The values come from a file the user edits: a reader never throws and never asserts. It gives
// the value, or no value and the reason, which the adapter logs as an Error before it goes on as if
// the key were absent. Pure functions without state; any thread.

#include <cstddef>
#include <exception>
#include <limits>
#include <string>

#include <boost/optional.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/OptionsMap.h"
#include "Utils/StringUtils.h"

namespace VdiCommon
{
    template <class T>
    struct ParsedSetting
    {
        boost::optional<T> m_value;
        // Why there is no value; empty when there is one.
        std::string m_error;
    };

    struct PacketLossSettings
    {
        // Whole seconds after the adapter's creation before the emulator looks for a pause; 0 or
        // less keeps the emulator inert.
        int m_dropAfterSec = 0;
        // false: drop one packet; true: drop the whole burst that follows the pause.
        bool m_dropWholePack = false;
    };

    // Decimal digits only, blanks around them allowed; 0 and values beyond size_t are refused.
    inline ParsedSetting<std::size_t> ParseMaxPacketSize(const std::string& text)
    {
        ParsedSetting<std::size_t> result;
        const std::string digits = Utils::TrimBlanks(text);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        {
            result.m_error = "not a whole number of bytes";
            return result;
        }
        std::size_t value = 0;
        for (const char c : digits)
        {
            const std::size_t digit = static_cast<std::size_t>(c - '0');
            if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10)
            {
                result.m_error = "too large";
                return result;
            }
            value = value * 10 + digit;
        }
        if (value == 0)
        {
            result.m_error = "a packet size of 0";
            return result;
        }
        result.m_value = value;
        return result;
    }

    namespace MbcAdapterSettingsDetail
    {
        // The message alone, without the location and stack trace that what() adds.
        inline std::string ErrorText(const std::exception& e)
        {
            const auto* ruv = dynamic_cast<const RUV::BaseException*>(&e);
            return ruv != nullptr ? Utils::WstringToUtf8(ruv->Message()) : std::string(e.what());
        }

        // The value of a required key converted to T; false and the reason otherwise.
        template <class T>
        bool TakeRequired(const Utils::OptionsMap& opts, const char* key, T& out, std::string& error)
        {
            const auto it = opts.find(key);
            if (it == opts.end())
            {
                error = std::string("'") + key + "' is missing";
                return false;
            }
            try
            {
                out = LexicalCastInWords<T>(it->second);
                return true;
            }
            catch (const std::exception& e)
            {
                error = std::string("'") + key + "': " + ErrorText(e);
                return false;
            }
        }
    }  // namespace MbcAdapterSettingsDetail

    // Items "key = value" separated by ';' (Utils::ParseOptionsMapCont); "dropAfterSec" must be an
    // int and "dropWholePack" a bool word; other keys are ignored.
    inline ParsedSetting<PacketLossSettings> ParseLossSettings(const std::string& text)
    {
        ParsedSetting<PacketLossSettings> result;
        Utils::OptionsMap opts;
        try
        {
            opts = Utils::ParseOptionsMapCont<Utils::OptionsMap>(text);
        }
        catch (const std::exception& e)
        {
            result.m_error = MbcAdapterSettingsDetail::ErrorText(e);
            return result;
        }
        PacketLossSettings settings;
        if (!MbcAdapterSettingsDetail::TakeRequired(opts, "dropAfterSec", settings.m_dropAfterSec, result.m_error) ||
            !MbcAdapterSettingsDetail::TakeRequired(opts, "dropWholePack", settings.m_dropWholePack, result.m_error))
        {
            return result;
        }
        result.m_value = settings;
        return result;
    }
}  // namespace VdiCommon
