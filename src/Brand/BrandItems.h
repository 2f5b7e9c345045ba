#pragma once

// The brands of the brand file: regional variants of one product, each with its web addresses,
// country, identifier and languages, and the lookups by name, identifier and country.
//
// [Brands] lists the brands ("Brands", separated by ";") and holds the common default of every
// per-brand key; a brand's own section, when present, overrides any of them. After a load the
// first listed brand is current; "DefaultBrand" names the fallback of the country lookups and must
// be one of the listed brands.
//
// Brands are handed out as shared pointers to const brands: a reload replaces the list but never
// pulls a brand from under a holder. BrandItems has no lock of its own (Brand::BrandConfig locks
// around it).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Utils/IniFile.h"

namespace Brand
{
    // A language list: JSON {"languages": [{"name", "code", "layout"}...], "default": "<code>"}.
    struct BrandLanguages
    {
        struct BrandLanguage
        {
            std::wstring m_name;
            std::wstring m_layout;
        };

        BrandLanguages() = default;
        // text in the brand file's encoding. Throws Utils::JsonNode::Error for malformed JSON or a
        // missing member, BrandFileError for an empty list or a default that names no listed code.
        // A code listed twice keeps its first name and layout.
        explicit BrandLanguages(const std::string& text);

        std::map<std::wstring, BrandLanguage> m_languages;
        std::wstring m_default;
    };

    struct BrandItem
    {
        using URLsMap = std::map<std::string, std::string*>;

        // Reads the brand's keys from its section, falling back to [Brands]. A brand's list may
        // not hold more languages than the common list (defaultLanguagesSize).
        void Load(const Utils::IniFile& file, const std::string& name, std::uint32_t defaultLanguagesSize);

        // The item holding key for the brand whose section is section: the brand's own, else the
        // one of [Brands]. SectionNotFound without [Brands]; ItemNotFound (naming the key and both
        // sections) when neither holds it.
        static const Utils::IniFileItem& GetBrandItem(const Utils::IniFile& file, const std::string& section,
                                                      const std::string& key);
        static std::string GetBrandItemStr(const Utils::IniFile& file, const std::string& section,
                                           const std::string& key);
        // The six "URL..." keys, in key order, each to the member holding its value.
        static URLsMap GetURLsMap(BrandItem& item);
        static std::map<std::string, const std::string*> GetURLsMap(const BrandItem& item);

        // Texts are the file's bytes.
        std::string m_urlPlatformServer;
        bool m_syncLanguages = true;
        bool m_dataCollectionEnabled = false;
        std::string m_dataCollectionPath;
        std::string m_sectionName;
        std::string m_countryName;
        std::string m_defaultBrand;
        std::string m_urlSupport;
        std::string m_urlForgotPassword;
        std::string m_urlUserGuide;
        std::string m_urlUpdateServer;
        std::string m_urlCtaJsonUpdate;
        std::string m_uriScheme;
        std::int64_t m_brandId = 0;
        std::string m_redirectUri;
        std::string m_serviceWebUserSettings;
        std::string m_serviceWebPhoneSystem;
        BrandLanguages m_languages;
        bool m_hasOldFaxTemplates = false;
        bool m_emergencyAlert = false;
        bool m_oxAppAvailable = false;
    };

    using BrandItemPtr = std::shared_ptr<const BrandItem>;

    class BrandItems
    {
    public:
        // Reads the list and every brand and makes the first listed one current. All or nothing:
        // on an exception this list is left as it was. m_commonLanguages must be set before.
        void Load(const Utils::IniFile& file);

        // Makes the brand of that name current. A name that is not listed is the caller's fault:
        // hard assertion "Brand not found in brands: <name>".
        void Set(const std::string& name);
        void SetBrand(const std::string& name) { Set(name); }

        // The current brand; empty before the first load.
        BrandItemPtr Current() const { return m_pCurBrand; }
        // The brand of that name; a name that is not listed is a hard assertion as in Set.
        BrandItemPtr GetBrand(const std::string& name) const;
        // The brand with that identifier (of several, the one whose name sorts last); empty when none.
        BrandItemPtr GetBrand(std::int64_t id) const;
        BrandItemPtr GetDefaultBrand() const;
        // The brand of that country (of several, the one whose name sorts last), else the default brand.
        BrandItemPtr GetBrandByCountry(const std::string& country) const;
        // The name of the one brand of that country; with none or several, the default brand's name.
        std::string GetBrandNameByCountry(const std::string& country) const;
        // The name of the brand with that identifier that sorts first; empty when none.
        std::string GetBrandNameById(std::int64_t id) const;
        // Every brand's "URIScheme" (UTF-8), each once, in ascending order.
        std::vector<std::wstring> GetUriSchemes() const;

        const std::vector<std::string>& BrandNames() const { return m_brandNames; }
        const std::string& DefaultBrandName() const { return m_defaultBrandName; }

        // The common language list ([Brands] "LngList"), set by the configuration before Load.
        BrandLanguages m_commonLanguages;

    private:
        BrandItemPtr m_pCurBrand;
        std::map<std::string, BrandItemPtr> m_brands;
        std::vector<std::string> m_brandNames;
        std::string m_defaultBrandName;
    };
}  // namespace Brand
