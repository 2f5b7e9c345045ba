#include "Platform/PlatformTranslation.h"

#include <QMutexLocker>

#include <boost/algorithm/string/replace.hpp>

#include "Platform/PlatformThread.h"
#include "Utils/StringUtils.h"

namespace Platform
{
    namespace
    {
        // Built on first use, so that tr() works even from another file's static initialisation.
        // Recursive: a translator may itself call tr() on the same thread.
        Mutex& TranslationMutex()
        {
            static Mutex* const g_mutex = new Mutex(true);
            return *g_mutex;
        }

        Translator& CurrentTranslator()
        {
            static Translator* const g_pTr = new Translator();
            return *g_pTr;
        }
    }  // namespace

    void SetTranslation(const Translator& translator)
    {
        QMutexLocker lock(&TranslationMutex());
        CurrentTranslator() = translator;
    }

    std::wstring Translate(const char* context, const char* source, const char* disambiguation, int n)
    {
        std::wstring text = source != nullptr ? Utils::Utf8ToWstring(source) : std::wstring();

        QMutexLocker lock(&TranslationMutex());
        if (CurrentTranslator())
        {
            // A copy: the translator may replace itself through SetTranslation while it runs.
            const Translator translator = CurrentTranslator();
            return translator(context, source, disambiguation, n);
        }
        if (n != -1)
        {
            const std::wstring number = std::to_wstring(n);
            boost::algorithm::replace_all(text, L"%n", number);
            boost::algorithm::replace_all(text, L"%Ln", number);
        }
        return text;
    }

    std::wstring tr(const char* source, const char* disambiguation, int n)
    {
        return Translate("Platform", source, disambiguation, n);
    }
}  // namespace Platform
