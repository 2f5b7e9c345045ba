#include "Brand/BrandSubst.h"

#include <QMutexLocker>

#include "Brand/BrandFile.h"
#include "Platform/OsVersion.h"

namespace Utils
{
    std::wstring SubstituteOneString(const std::wstring& text, const std::wstring& what, const std::wstring& with)
    {
        std::wstring result = text;
        if (what.empty())
        {
            return result;
        }
        std::wstring::size_type pos = 0;
        while ((pos = result.find(what, pos)) != std::wstring::npos)
        {
            result.replace(pos, what.size(), with);
            pos += with.size();
        }
        return result;
    }

    std::wstring SubstituteStrings(const std::wstring& text, const std::map<std::wstring, std::wstring>& table,
                                   const SubstTranslateFn& translate)
    {
        std::wstring result = text;
        for (const auto& entry : table)
        {
            if (translate)
            {
                const std::wstring translated = translate(entry.second);
                if (!translated.empty())
                {
                    result = SubstituteOneString(result, entry.first, translated);
                    continue;
                }
            }
            result = SubstituteOneString(result, entry.first, entry.second);
        }
        return result;
    }
}  // namespace Utils

namespace Brand
{
    void BrandSubst::Load(const Utils::IniFile& file)
    {
        Clear();
        AddOSSubst();
        LoadSubstSec(file, Constants::c_sectionSubst, true);
    }

    void BrandSubst::LoadSubstSec(const Utils::IniFile& file, const std::string& section, bool expand)
    {
        const Utils::IniFileSection& sec = detail::RequireSection(file, section);
        for (std::size_t i = 0; i < sec.ItemsCount(); ++i)
        {
            const Utils::IniFileItem* pItem = sec.Item(i);
            AddSubst(pItem->m_name, pItem->m_value, expand);
        }
    }

    void BrandSubst::AddOSSubst()
    {
        // Decided at build time: the running system cannot differ from the one the program is for.
        const wchar_t* os = L"Linux";
        if (Platform::OsVersion::IsOSX())
        {
            os = L"Mac";
        }
        else if (Platform::OsVersion::IsOSWin())
        {
            os = L"Windows";
        }
        AddSubst(std::wstring(L"OS"), std::wstring(os), false);
    }

    void BrandSubst::AddSubst(const std::string& name, const std::string& value, bool expand)
    {
        AddSubst(DecodeLocal(name), DecodeLocal(value), expand);
    }

    void BrandSubst::AddSubst(const std::wstring& name, const std::wstring& value, bool expand)
    {
        const bool expandValue = expand && value.find(L'<') != std::wstring::npos;
        m_map[L"<" + name + L">"] = expandValue ? Utils::SubstituteStrings(value, m_map, nullptr) : value;
    }

    std::wstring BrandSubst::Process(const std::wstring& text, const Utils::SubstTranslateFn& translate) const
    {
        if (text.find(L'<') == std::wstring::npos)
        {
            return text;
        }
        return Utils::SubstituteStrings(text, m_map, translate);
    }

    std::wstring BrandSubst::Process(Platform::Mutex& mutex, const std::wstring& text,
                                     const Utils::SubstTranslateFn& translate) const
    {
        QMutexLocker lock(&mutex);
        return Process(text, translate);
    }
}  // namespace Brand
