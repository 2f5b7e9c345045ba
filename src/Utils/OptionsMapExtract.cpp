/*
 * Looks up one option and converts its text, folding an absent key and a failed conversion into
 * the same empty result unless the caller asks for an assertion.
 */
#include "Utils/OptionsMapExtract.h"

#include "RUV/ErrorsSubsystem.h"
#include "Utils/LexicalCastV2.h"

namespace Utils
{
    namespace
    {
        // The key is widened byte by byte: keys are ASCII option names.
        std::wstring ExtractErrorMsg(const std::string& key, const RUV::Exception& e)
        {
            std::wstring msg = L"Exception for value '";
            for (const char c : key)
            {
                msg += static_cast<wchar_t>(static_cast<signed char>(c));
            }
            return msg + L"' " + e.WhatMsg();
        }
    }  // namespace

    template <class T>
    boost::optional<T> Extract(const OptionsMap& opts, const std::string& key, bool assertOnError)
    {
        const OptionsMap::const_iterator it = opts.find(key);
        // An absent key is not an error, even with assertOnError.
        if (it == opts.end())
        {
            return boost::none;
        }
        // Only RUV::Exception counts as a failed conversion; other exceptions reach the caller.
        try
        {
            return LexicalCast<T>(it->second);
        }
        catch (const RUV::Exception& e)
        {
            if (assertOnError)
            {
                RUV::DoAssert(ExtractErrorMsg(key, e), RUV_LOCATION, true);
            }
            return boost::none;
        }
    }

    // The template body lives in this file, so each further type needs its own instantiation here.
    template boost::optional<int> Extract<int>(const OptionsMap&, const std::string&, bool);
    template boost::optional<bool> Extract<bool>(const OptionsMap&, const std::string&, bool);
}  // namespace Utils
