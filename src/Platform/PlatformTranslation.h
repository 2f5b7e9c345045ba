#pragma once

// The translation hook for user-visible texts of the platform layer and its callers.

#include <string>

#include <boost/function.hpp>

namespace Platform
{
    // (context, UTF-8 source text, disambiguation, n) -> translated text. The strings may be null.
    using Translator = boost::function<std::wstring(const char*, const char*, const char*, int)>;

    // Replaces the process-wide translator; an empty function removes it. Any thread.
    void SetTranslation(const Translator& translator);

    // The translator's text where one is set. Otherwise the source text, with every "%n" and then
    // every "%Ln" replaced by n in decimal unless n is -1.
    // Any thread; the translator runs under a recursive lock, so it may itself call tr().
    std::wstring Translate(const char* context, const char* source, const char* disambiguation = nullptr,
                           int n = -1);

    // Translate with the context "Platform".
    std::wstring tr(const char* source, const char* disambiguation = nullptr, int n = -1);
}  // namespace Platform
