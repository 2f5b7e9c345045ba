/*
 * Reads the listed brands into shared items and answers lookups by name, identifier and country.
 * BrandItems::Load takes the list from [Brands] and has BrandItem::Load fill one item per name,
 * driven by two key tables and the map of address members. A per-brand key is sought in the
 * brand's own section first and in [Brands] second, so the latter supplies common values. A failed
 * lookup by name asserts, one by identifier gives an empty result, and one by country gives the
 * default brand. Nothing here locks; BrandConfig calls these methods under its mutex.
 */
#include "Brand/BrandItems.h"

#include <set>
#include <utility>

#include "Brand/BrandFile.h"
#include "Utils/JsonNode.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"
#include "Utils/StringUtilsTempl.h"

namespace Brand
{
    namespace
    {
        using Constants::c_sectionBrands;

        // One per-brand key read as kept text or as a boolean.
        struct BrandKeyRow
        {
            // Exactly one of text and flag is set in each row. ReadBrandKey tests text and
            // otherwise uses flag, so a row with both null would go through a null member pointer.
            const char* key;
            std::string BrandItem::*text;
            bool BrandItem::*flag;
        };

        // The keys before "LngList" and "BrandId", in reading order.
        const BrandKeyRow c_brandKeysHead[] = {
            {"URIScheme", &BrandItem::m_uriScheme, nullptr},
            {"SyncLanguages", nullptr, &BrandItem::m_syncLanguages},
            {"ServiceWebUserSettings", &BrandItem::m_serviceWebUserSettings, nullptr},
            {"ServiceWebPhoneSystem", &BrandItem::m_serviceWebPhoneSystem, nullptr},
            {"HasOldFaxTemplates", nullptr, &BrandItem::m_hasOldFaxTemplates},
            {"EmergencyAlert", nullptr, &BrandItem::m_emergencyAlert},
            {"CountryName", &BrandItem::m_countryName, nullptr},
            {"DefaultBrand", &BrandItem::m_defaultBrand, nullptr},
            {"DataCollectionEnabled", nullptr, &BrandItem::m_dataCollectionEnabled},
            {"DataCollectionPath", &BrandItem::m_dataCollectionPath, nullptr},
        };

        // The keys after them; the URL keys follow last (BrandItem::GetURLsMap).
        const BrandKeyRow c_brandKeysTail[] = {
            {"RedirectUri", &BrandItem::m_redirectUri, nullptr},
            {"OXAppAvailable", nullptr, &BrandItem::m_oxAppAvailable},
        };

        // Both pointers lead into the file document and are valid only while it lives unchanged.
        struct FoundBrandKey
        {
            const Utils::IniFileItem* item;
            const std::string* section;  // where it was found, for error texts
        };

        FoundBrandKey FindBrandKey(const Utils::IniFile& file, const std::string& section, const std::string& key)
        {
            // A brand needs no section of its own; without one, its keys all come from [Brands].
            if (const Utils::IniFileSection* pOwn = file.SectionByName(section))
            {
                if (const Utils::IniFileItem* pItem = pOwn->FindItem(key))
                {
                    // Presence decides, not content: a key left empty in the brand's section still
                    // hides the common value.
                    return {pItem, &pOwn->m_name};
                }
            }
            const Utils::IniFileSection& common = detail::RequireSection(file, c_sectionBrands);
            const Utils::IniFileItem* pItem = common.FindItem(key);
            if (pItem == nullptr)
            {
                // The message names both places, as in "X or Brands", because the key would be
                // accepted in either.
                detail::ThrowMissingKey(section + " or " + c_sectionBrands, key);
            }
            return {pItem, &common.m_name};
        }

        void ReadBrandKey(const Utils::IniFile& file, const std::string& section, const BrandKeyRow& row,
                          BrandItem& item)
        {
            // A key found in neither place throws, so each row of the two tables is a required
            // key.
            const FoundBrandKey found = FindBrandKey(file, section, row.key);
            if (row.text != nullptr)
            {
                item.*row.text = found.item->m_value;
            }
            else
            {
                // Passes the section where the key was found, so a bad boolean in [Brands] is
                // reported there even when it is read for a particular brand.
                item.*row.flag = detail::ReadBool(*found.item, *found.section);
            }
        }
    }  // namespace

    BrandLanguages::BrandLanguages(const std::string& text)
    {
        // The list is meant to be ASCII; other bytes are read as the rest of the file is.
        const Utils::JsonNode root(DecodeLocal(text));
        const Utils::JsonNode& languages = root[L"languages"];
        m_default = root[L"default"].AsString();
        const std::size_t lngCount = languages.SubNodesCount();
        bool defaultOk = false;
        for (std::size_t i = 0; i < lngCount; ++i)
        {
            const Utils::JsonNode& language = languages[i];
            BrandLanguage entry{language[L"name"].AsString(), language[L"layout"].AsString()};
            const std::wstring code = language[L"code"].AsString();
            defaultOk = defaultOk || code == m_default;
            m_languages.emplace(code, std::move(entry));
        }
        // Tested first: an empty list cannot contain the default code either and would otherwise
        // be reported as a bad default.
        if (lngCount == 0)
        {
            RUV_THROW(BrandFileError, L"No language in node `languages`");
        }
        if (!defaultOk)
        {
            RUV_THROW(BrandFileError, L"invalid default data in node `languages`");
        }
        // Reached when the default is empty and some language has an empty code too, since the two
        // then match. An empty default beside codes such as "en" has already failed the test
        // above.
        if (m_default.empty())
        {
            RUV_THROW(BrandFileError, L"default code not found in node `languages`");
        }
    }

    // A fault part way through leaves this item partly filled; BrandItems::Load lets the exception
    // pass and the item is dropped with the list being built.
    void BrandItem::Load(const Utils::IniFile& file, const std::string& name, std::uint32_t defaultLanguagesSize)
    {
        m_sectionName = name;
        for (const BrandKeyRow& row : c_brandKeysHead)
        {
            ReadBrandKey(file, name, row, *this);
        }

        const FoundBrandKey languages = FindBrandKey(file, name, "LngList");
        m_languages = detail::ReadValue(*languages.section, "LngList",
                                        [&] { return BrandLanguages(languages.item->m_value); });
        // With 3 common languages, a brand with 3 passes and one with 4 throws.
        if (m_languages.m_languages.size() > defaultLanguagesSize)
        {
            detail::ThrowValueError(*languages.section, "LngList",
                                    L"Region langList must be subarray of common langList (" +
                                        std::to_wstring(m_languages.m_languages.size()) + L" languages, the common list " +
                                        std::to_wstring(defaultLanguagesSize) + L")");
        }

        // Brands without an identifier of their own share the one in [Brands]; GetBrandNameById
        // then returns the first of them it meets.
        const FoundBrandKey id = FindBrandKey(file, name, "BrandId");
        m_brandId = detail::ReadValue(*id.section, "BrandId",
                                      [&] { return LexicalCast<std::int64_t, std::string>(id.item->m_value); });

        for (const BrandKeyRow& row : c_brandKeysTail)
        {
            ReadBrandKey(file, name, row, *this);
        }
        // The map pairs each key with the address of the member to fill, so a key added to
        // GetURLsMap becomes required here and also joins the substitution table of BrandConfig.
        for (const auto& url : GetURLsMap(*this))
        {
            *url.second = GetBrandItemStr(file, name, url.first);
        }
    }

    const Utils::IniFileItem& BrandItem::GetBrandItem(const Utils::IniFile& file, const std::string& section,
                                                      const std::string& key)
    {
        return *FindBrandKey(file, section, key).item;
    }

    std::string BrandItem::GetBrandItemStr(const Utils::IniFile& file, const std::string& section,
                                           const std::string& key)
    {
        return GetBrandItem(file, section, key).m_value;
    }

    // The pointers lead into item, so the map must not be used after item is gone.
    BrandItem::URLsMap BrandItem::GetURLsMap(BrandItem& item)
    {
        return {{"URLCtaJsonUpdate", &item.m_urlCtaJsonUpdate}, {"URLForgotPassword", &item.m_urlForgotPassword},
                {"URLPlatformServer", &item.m_urlPlatformServer}, {"URLSupport", &item.m_urlSupport},
                {"URLUpdateServer", &item.m_urlUpdateServer},     {"URLUserGuide", &item.m_urlUserGuide}};
    }

    std::map<std::string, const std::string*> BrandItem::GetURLsMap(const BrandItem& item)
    {
        // The cast lets both overloads share one key list. Only addresses are taken, and the
        // returned map holds pointers to const, so item is not written to.
        const URLsMap urls = GetURLsMap(const_cast<BrandItem&>(item));
        return std::map<std::string, const std::string*>(urls.begin(), urls.end());
    }

    void BrandItems::Load(const Utils::IniFile& file)
    {
        // Built aside and moved in only when complete, so that a failed reload keeps the old list.
        BrandItems loaded;
        // The common list is not read here but stored beforehand by BrandConfig. Without this copy
        // the final assignment would replace it with an empty one.
        loaded.m_commonLanguages = m_commonLanguages;

        const Utils::IniFileSection& brands = detail::RequireSection(file, c_sectionBrands);
        loaded.m_defaultBrandName = detail::RequireItem(brands, "DefaultBrand").m_value;
        if (loaded.m_defaultBrandName.empty())
        {
            detail::ThrowValueError(c_sectionBrands, "DefaultBrand", L"empty");
        }
        Utils::Split(loaded.m_brandNames, detail::RequireItem(brands, "Brands").m_value, std::string(";"), false);
        if (loaded.m_brandNames.empty())
        {
            detail::ThrowValueError(c_sectionBrands, "Brands", L"No brands were specified.");
        }

        const auto languagesSize = static_cast<std::uint32_t>(m_commonLanguages.m_languages.size());
        for (const std::string& name : loaded.m_brandNames)
        {
            auto item = std::make_shared<BrandItem>();
            item->Load(file, name, languagesSize);
            loaded.m_brands[name] = std::move(item);  // a name listed twice: the later read wins
        }
        // Turns a wrong default in the file into an exception now. GetDefaultBrand relies on it
        // later: an unlisted name there would hit the assertion in GetBrand.
        if (loaded.m_brands.count(loaded.m_defaultBrandName) == 0)
        {
            detail::ThrowValueError(c_sectionBrands, "DefaultBrand",
                                    L"names no listed brand: '" + DecodeLocal(loaded.m_defaultBrandName) + L"'");
        }
        // The first listed brand becomes current, not the default one: with "B;A" and a default of
        // "A", the current brand is B until another is set.
        loaded.Set(loaded.m_brandNames.front());
        *this = std::move(loaded);
    }

    // Goes through GetBrand, so an unlisted name asserts and the current brand is not replaced by
    // a null pointer.
    void BrandItems::Set(const std::string& name)
    {
        m_pCurBrand = GetBrand(name);
    }

    BrandItemPtr BrandItems::GetBrand(const std::string& name) const
    {
        const auto it = m_brands.find(name);
        RUV_ASSERT_MSG(it != m_brands.end(), "Brand not found in brands: " + name);
        return it->second;
    }

    // Runs through the whole map, so of several brands with this identifier the last one visited
    // is returned. No match gives a null pointer, which the caller must check.
    BrandItemPtr BrandItems::GetBrand(std::int64_t id) const
    {
        BrandItemPtr result;
        for (const auto& brand : m_brands)
        {
            if (brand.second->m_brandId == id)
            {
                result = brand.second;
            }
        }
        return result;
    }

    BrandItemPtr BrandItems::GetDefaultBrand() const
    {
        return GetBrand(m_defaultBrandName);
    }

    // If several brands have the country, the last one visited is returned; with none, the default
    // brand, so the result is not null after a successful Load.
    BrandItemPtr BrandItems::GetBrandByCountry(const std::string& country) const
    {
        BrandItemPtr result;
        for (const auto& brand : m_brands)
        {
            if (brand.second->m_countryName == country)
            {
                result = brand.second;
            }
        }
        return result ? result : GetDefaultBrand();
    }

    // Accepts a country only when it is unambiguous. With A and B both in "US" and C in "DE", "DE"
    // gives C, while "US" counts two matches and gives the default name, where GetBrandByCountry
    // would pick one of the two.
    std::string BrandItems::GetBrandNameByCountry(const std::string& country) const
    {
        const std::string* pFound = nullptr;
        int matches = 0;
        for (const auto& brand : m_brands)
        {
            if (brand.second->m_countryName == country)
            {
                pFound = &brand.first;
                ++matches;
            }
        }
        // pFound is dereferenced only after exactly one match, when it is known to be set.
        return matches == 1 ? *pFound : m_defaultBrandName;
    }

    std::string BrandItems::GetBrandNameById(std::int64_t id) const
    {
        for (const auto& brand : m_brands)
        {
            if (brand.second->m_brandId == id)
            {
                return brand.first;
            }
        }
        // Empty means not found; SetBrandByIdOrCountryName relies on this to move on to the
        // country.
        return std::string();
    }

    std::vector<std::wstring> BrandItems::GetUriSchemes() const
    {
        // The set drops repeats and sorts: two brands sharing a scheme contribute one entry, and
        // the order does not follow the brand list.
        std::set<std::wstring> schemes;
        for (const auto& brand : m_brands)
        {
            schemes.insert(Utils::Utf8ToWstring(brand.second->m_uriScheme));
        }
        return std::vector<std::wstring>(schemes.begin(), schemes.end());
    }
}  // namespace Brand
