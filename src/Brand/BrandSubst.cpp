/*
 * Keeps a table of placeholders and rewrites texts with it. Load fills the table in a fixed order:
 * the operating system entry, then the items of the section, each expanded with the entries
 * already there, and at last a trial expansion of every placeholder. All expansion goes through
 * SubstituteStrings, which hands the text from entry to entry and leaves each replacement to
 * SubstituteOneString. A result over the limit surfaces there as std::length_error, which loading
 * turns into an error naming the key and Process into a log line.
 */
#include "Brand/BrandSubst.h"

#include <algorithm>
#include <stdexcept>

#include <QMutexLocker>

#include "Brand/BrandFile.h"
#include "Platform/OsVersion.h"
#include "Utils/DebugLogFile.h"

namespace Utils
{
    std::wstring SubstituteOneString(const std::wstring& text, const std::wstring& what, const std::wstring& with,
                                     std::size_t maxLength)
    {
        std::wstring result = text;
        if (what.empty())
        {
            // An empty search text matches at every position, so the counting loop below would
            // never advance.
            return result;
        }
        // The length is known before anything is built: each occurrence changes it by the same step.
        std::size_t count = 0;
        // Steps over each match whole, as the replacing loop does, so both see the same
        // occurrences: "aa" is counted once in "aaa".
        for (std::wstring::size_type at = text.find(what); at != std::wstring::npos; at = text.find(what, at + what.size()))
        {
            ++count;
        }
        const std::size_t limit = std::min(maxLength, result.max_size());
        // Dividing the remaining room by the count avoids a product that could overflow, and
        // testing the text's size first keeps the subtraction from wrapping. With 10 characters, a
        // limit of 30 and 5 more per match, 4 matches pass (20 / 4 = 5) and 5 are refused (20 / 5
        // = 4). A replacement that is not longer than the placeholder is not checked.
        if (count > 0 && with.size() > what.size() &&
            (text.size() > limit || with.size() - what.size() > (limit - text.size()) / count))
        {
            throw std::length_error("the substituted text would pass its length limit");
        }
        std::wstring::size_type pos = 0;
        while ((pos = result.find(what, pos)) != std::wstring::npos)
        {
            result.replace(pos, what.size(), with);
            // Continues behind the inserted text. Otherwise a value holding its own placeholder,
            // such as "x<Loop>y" for "<Loop>", would be found again without end.
            pos += with.size();
        }
        return result;
    }

    std::wstring SubstituteStrings(const std::wstring& text, const std::map<std::wstring, std::wstring>& table,
                                   const SubstTranslateFn& translate, std::size_t maxLength)
    {
        std::wstring result = text;
        for (const auto& entry : table)
        {
            if (translate)
            {
                const std::wstring translated = translate(entry.second);
                // An empty translation falls through to the entry's own value, so an untranslated
                // value is not lost.
                if (!translated.empty())
                {
                    result = SubstituteOneString(result, entry.first, translated, maxLength);
                    continue;
                }
            }
            result = SubstituteOneString(result, entry.first, entry.second, maxLength);
        }
        return result;
    }
}  // namespace Utils

namespace Brand
{
    namespace
    {
        std::wstring TooLong()
        {
            return L"expands to more than " + std::to_wstring(BrandSubst::c_maxValueLength) + L" characters";
        }

        std::wstring Quoted(const std::wstring& text)
        {
            // Keeps a very long text from filling the log; one of exactly 64 characters is still
            // shown whole, without dots.
            const std::size_t shown = 64;
            return L"'" + text.substr(0, shown) + (text.size() > shown ? L"...'" : L"'");
        }
    }  // namespace

    void BrandSubst::Load(const Utils::IniFile& file)
    {
        // The former entries are gone from here on, even when a later step throws.
        Clear();
        // Comes before the section so that its values can use "<OS>"; an item named OS there
        // replaces this entry.
        AddOSSubst();
        LoadSubstSec(file, Constants::c_sectionSubst, true);
        // A value may name entries that were added after it and so is stored short, with those
        // placeholders unexpanded. Only a run over the full table shows how long it becomes; the
        // result is discarded.
        for (const auto& entry : m_map)
        {
            try
            {
                Utils::SubstituteStrings(entry.first, m_map, nullptr, c_maxValueLength);
            }
            catch (const std::length_error&)
            {
                // The key carries its brackets, and the message needs the bare name: "<F01>" has 5
                // characters, of which 3 are taken from index 1.
                detail::ThrowValueError(Constants::c_sectionSubst, entry.first.substr(1, entry.first.size() - 2),
                                        L"its placeholder " + TooLong());
            }
        }
    }

    void BrandSubst::LoadSubstSec(const Utils::IniFile& file, const std::string& section, bool expand)
    {
        const Utils::IniFileSection& sec = detail::RequireSection(file, section);
        // The order matters when expanding: a value sees only the items before it.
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
        if (!expandValue)
        {
            m_map[L"<" + name + L">"] = value;
            return;
        }
        try
        {
            // Doubling entries show the limit: if "<B21>" holds 2^20 characters it just fits, and
            // "<B21><B21>" for B22 would need 2^21 and throws.
            m_map[L"<" + name + L">"] = Utils::SubstituteStrings(value, m_map, nullptr, c_maxValueLength);
        }
        catch (const std::length_error&)
        {
            detail::ThrowValueError(Constants::c_sectionSubst, name, L"its value " + TooLong());
        }
    }

    std::wstring BrandSubst::Process(const std::wstring& text, const Utils::SubstTranslateFn& translate) const
    {
        // Every key starts with "<", so nothing in the table could match.
        if (text.find(L'<') == std::wstring::npos)
        {
            return text;
        }
        try
        {
            return Utils::SubstituteStrings(text, m_map, translate, c_maxValueLength);
        }
        catch (const std::length_error&)
        {
            // Texts are substituted everywhere at run time: the caller gets its text back rather than
            // an exception it does not expect, and the log says why.
            Utils::DebugLogFile::Write(L"Brand substitution: the text " + Quoted(text) + L" " + TooLong() +
                                           L"; it is left as it is",
                                       true);
            return text;
        }
    }

    std::wstring BrandSubst::Process(Platform::Mutex& mutex, const std::wstring& text,
                                     const Utils::SubstTranslateFn& translate) const
    {
        QMutexLocker lock(&mutex);
        return Process(text, translate);
    }
}  // namespace Brand
