#pragma once

// Placeholders in brand texts: "<Name>" stands for the value stored under that name.
//
//     Brand::BrandSubst subst;
//     subst.AddSubst(L"ProgramAlias", L"Acme Phone", true);
//     subst.Process(L"C:/<ProgramAlias>/data", nullptr);      // "C:/Acme Phone/data"
//
// A placeholder is found by plain comparison of its whole text: no escapes, no nesting, and one
// whose name is not in the table stays as it is. Entries apply in ascending key order, each once,
// to the text the entries before it produced; a value inserted by an entry is searched by the
// entries sorting after it, never by itself, so every substitution ends, whatever the values hold.
// Values can still nest (each holding two placeholders of the one before gives 2^n characters), so
// expansions are limited to c_maxValueLength characters, checked before anything is built: loading
// refuses a longer value with a BrandFileError, and Process logs a longer result and gives the text
// back unchanged.
//
// A table is filled on one thread; afterwards Process without a mutex may run on any thread while
// nobody changes the table. The locking Process holds the given mutex for the whole call.

#include <functional>
#include <map>
#include <string>

#include "Platform/PlatformThread.h"
#include "Utils/IniFile.h"

namespace Utils
{
    // Maps a value to its translation; an empty result means "no translation".
    using SubstTranslateFn = std::function<std::wstring(const std::wstring&)>;

    // text with every occurrence of what replaced by with, left to right, without overlap; inserted
    // text is never searched again. An empty what leaves text unchanged. std::length_error, with
    // nothing built, when the result would be longer than maxLength characters.
    std::wstring SubstituteOneString(const std::wstring& text, const std::wstring& what, const std::wstring& with,
                                     std::size_t maxLength = std::wstring::npos);

    // Applies every entry of table (key: the placeholder with its brackets) in key order. With a
    // translate function, each entry's value is translated once, whether or not its key occurs.
    // std::length_error when a step's result would be longer than maxLength characters.
    std::wstring SubstituteStrings(const std::wstring& text, const std::map<std::wstring, std::wstring>& table,
                                   const SubstTranslateFn& translate, std::size_t maxLength = std::wstring::npos);
}  // namespace Utils

namespace Brand
{
    class BrandSubst
    {
    public:
        using Map = std::map<std::wstring, std::wstring>;

        // The longest expanded value and the longest result of Process, in characters.
        static constexpr std::size_t c_maxValueLength = std::size_t(1) << 20;

        // Empties the table, adds "OS", then every item of [Subst] in file order, expanded.
        // SectionNotFound without [Subst]; BrandFileError naming the key when a value, or what
        // Process makes of its placeholder (a value may name entries that come later), passes
        // c_maxValueLength.
        void Load(const Utils::IniFile& file);
        // Adds every item of the section in file order; SectionNotFound when it is absent.
        void LoadSubstSec(const Utils::IniFile& file, const std::string& section, bool expand);
        void Clear() { m_map.clear(); }
        // "OS": "Mac", "Windows" or "Linux", for the system the program was built for.
        void AddOSSubst();

        // Names and values in the brand file's own encoding.
        void AddSubst(const std::string& name, const std::string& value, bool expand);
        // Stores value under "<name>", replacing an earlier one; with expand, the placeholders of
        // the entries already present are first expanded in value, and BrandFileError naming the
        // key (as one of [Subst]) is thrown, the table unchanged, when that passes c_maxValueLength.
        void AddSubst(const std::wstring& name, const std::wstring& value, bool expand);

        // A text without "<" comes back at once: the table is not walked, translate not called.
        // A result that would pass c_maxValueLength is written to the debug log, and the text comes
        // back unchanged.
        std::wstring Process(const std::wstring& text, const Utils::SubstTranslateFn& translate) const;
        // The same under mutex, held until the result is complete (translate calls included).
        std::wstring Process(Platform::Mutex& mutex, const std::wstring& text,
                             const Utils::SubstTranslateFn& translate) const;

        const Map& SubstitutionStrings() const { return m_map; }

    private:
        Map m_map;
    };
}  // namespace Brand
