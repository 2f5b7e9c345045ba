#include "Platform/PlatformTranslation.h"

#include <QMutexLocker>

#include <boost/algorithm/string/replace.hpp>

#include "Platform/PlatformThread.h"
#include "Utils/StringUtils.h"

namespace Platform
{
    namespace
    {
        // Recursive: a translator may itself call tr() on the same thread.
        Mutex g_mutex(true);
        Translator g_pTr;
    }  // namespace

    void SetTranslation(const Translator& translator)
    {
        QMutexLocker lock(&g_mutex);
        g_pTr = translator;
    }

    std::wstring Translate(const char* context, const char* source, const char* disambiguation, int n)
    {
        std::wstring text = source != nullptr ? Utils::Utf8ToWstring(source) : std::wstring();

        QMutexLocker lock(&g_mutex);
        if (g_pTr)
        {
            return g_pTr(context, source, disambiguation, n);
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
