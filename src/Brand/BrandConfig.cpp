/*
 * Turns the brand file into typed records and keeps a current brand with a matching table of text
 * substitutions. Both constructors end in LoadValues, which runs the section readers in a fixed
 * order; a fault in a required entry throws, so a half-loaded object is not left behind.
 * m_fileSubst holds the entries of the file, while m_subst is rebuilt by UpdateSubstBrand from
 * those entries plus the current brand's addresses and identifier. A change of the current brand
 * must be followed by that rebuild under m_mutex, as SetBrandByIdOrCountryName and LoadBrands do.
 */
#include "Brand/BrandConfig.h"

#include <utility>

#include <QMutexLocker>
#include <QString>

#include "Brand/BrandFile.h"
#include "Platform/OsVersion.h"
#include "Utils/DebugLogFile.h"
#include "Utils/JsonNode.h"
#include "Utils/JsonReader.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

namespace Brand
{
    namespace
    {
        using Constants::c_sectionBrands;
        using Constants::c_sectionCommon;

        // Shown for the fax printer when the brand names none.
        const char* const c_defaultPrinterDriverName = "Fax Printer Driver";

        // These two [Features] entries hold text, so BrandFeatures::Load keeps them out of the
        // boolean pass and requires them afterwards.
        const char* const c_featureDefaultRingtone = "DefaultRingtone";
        const char* const c_featureDefaultVideoProvider = "DefaultVideoProvider";

        // Falls back to def only when the key is absent. A key present with an empty value gives
        // the empty text, so an empty "InitialCallingCode" stays empty and does not become "1".
        std::string OptionalValue(const Utils::IniFileSection& section, const std::string& key, const std::string& def)
        {
            const Utils::IniFileItem* pItem = section.FindItem(key);
            return pItem != nullptr ? pItem->m_value : def;
        }

        // An absent key that OptionalValue replaced by an empty default and a key left empty look
        // the same here, and both end as one error naming [Common].
        void RequireNotEmpty(const std::string& value, const std::string& key, const wchar_t* reason)
        {
            if (value.empty())
            {
                detail::ThrowValueError(c_sectionCommon, key, reason);
            }
        }

        // The field of an application record, as JSON scalar text; empty when absent.
        std::wstring AppField(const Utils::JsonMembers& app, const wchar_t* name)
        {
            // The first member of that name wins, unlike repeated application keys, where the last
            // one does.
            for (const Utils::JsonMember& member : app)
            {
                if (member.name == name)
                {
                    return Utils::JsonNode(member.name, member.value).AsString();
                }
            }
            return std::wstring();
        }

        // Reads an object of objects: an outer key becomes the map key and its inner object one
        // record. For {"a": {"OpenURL": "x"}} the result has one entry "a" with m_openUrl "x" and
        // an empty m_appClientId. The errors thrown here lack the section and key; LoadExternalApp
        // runs this inside ReadValue, which adds both.
        BrandConfig::ExternalAppData ParseExternalApps(const std::string& section, const std::string& data)
        {
            Utils::JsonValue root;
            Utils::JsonReadError error;
            if (!Utils::JsonRead(Utils::Utf8ToWstring(data), root, &error))
            {
                RUV_THROW(BrandFileError, L"JSON format is incorrect: " + Utils::Utf8ToWstring(error.reason) +
                                              L"; Line = " + std::to_wstring(error.line) + L"; Column = " +
                                              std::to_wstring(error.column));
            }
            // Valid JSON of another shape, such as [] or 1, stops here, before GetObject is called
            // on it.
            if (root.Type() != Utils::JsonValueType::Object)
            {
                RUV_THROW(BrandFileError, L"not a JSON object");
            }
            BrandConfig::ExternalAppData apps;
            for (const Utils::JsonMember& member : root.GetObject())
            {
                if (member.value.Type() != Utils::JsonValueType::Object)
                {
                    RUV_THROW(BrandFileError, L"application \"" + member.name + L"\" is not a JSON object");
                }
                const Utils::JsonMembers& fields = member.value.GetObject();
                BrandExternalApp app;
                app.m_kind = section;
                // The executable paths and store addresses exist for macOS and Windows only.
                app.m_openUrl = AppField(fields, L"OpenURL");
                app.m_appClientId = Utils::WstringToUtf8(AppField(fields, L"ClientId"));
                apps[member.name] = std::move(app);  // a repeated key replaces the whole record
            }
            return apps;
        }
    }  // namespace

    // ---- records of single sections

    void BrandPublish::Load(const Utils::IniFile& file)
    {
        const Utils::IniFileSection& section = detail::RequireSection(file, Constants::c_sectionPublish);
        m_publishTo = detail::RequireItem(section, Constants::c_valuePublishTo).m_value;
        // Fetched outside ReadValue, so a missing port key leaves as ItemNotFound; a failed
        // conversion of its text becomes BrandFileError.
        const std::string port = detail::RequireItem(section, Constants::c_valuePublishToPort).m_value;
        m_publishToPort = detail::ReadValue(section.m_name, Constants::c_valuePublishToPort,
                                            [&] { return LexicalCast<std::uint32_t, std::string>(port); });
    }

    void BrandFeatures::Load(const Utils::IniFile& file)
    {
        const Utils::IniFileSection& section = detail::RequireSection(file, Constants::c_sectionFeatures);
        // The switch names are not a fixed list: any key in the section, apart from the two text
        // ones, must read as a boolean or the load fails.
        for (std::size_t i = 0; i < section.ItemsCount(); ++i)
        {
            const std::string& name = section.Item(i)->m_name;
            if (name != c_featureDefaultRingtone && name != c_featureDefaultVideoProvider)
            {
                LoadFeatureToMap(section, name, true);
            }
        }
        m_defaultRingtone = detail::RequireItem(section, c_featureDefaultRingtone).m_value;
        m_defaultVideoProvider = detail::RequireItem(section, c_featureDefaultVideoProvider).m_value;
    }

    // Storing the same name again overwrites the earlier value. Load passes names taken from the
    // section itself, so def matters just for a caller asking for a name the section lacks.
    void BrandFeatures::LoadFeatureToMap(const Utils::IniFileSection& section, const std::string& name, bool def)
    {
        const Utils::IniFileItem* pItem = section.FindItem(name);
        m_flags[DecodeLocal(name)] = pItem != nullptr ? detail::ReadBool(*pItem, section.m_name) : def;
    }

    // An unknown switch gives none, which a caller can tell apart from a switch set to false.
    boost::optional<bool> BrandFeatures::Get(const std::wstring& name) const
    {
        const auto it = m_flags.find(name);
        return it != m_flags.end() ? boost::optional<bool>(it->second) : boost::none;
    }

    void BrandCommon::Load(const Utils::IniFile& file, const std::function<std::wstring(const std::wstring&)>& subst)
    {
        const Utils::IniFileSection& section = detail::RequireSection(file, c_sectionCommon);
        m_appPath = DecodeLocal(OptionalValue(section, "AppPath", std::string()));
        if (m_appPath.empty())
        {
            m_appPath = subst(L"<ProgramAlias>");
        }
        m_appDataPath = DecodeLocal(OptionalValue(section, "AppDataPath", std::string()));
        // Tested once m_appPath is final, so that its fallback carries through: with both keys
        // empty and an alias of "Phone", both paths become "Phone".
        if (m_appDataPath.empty())
        {
            m_appDataPath = m_appPath;
        }
        m_analyticsId = OptionalValue(section, "AnalyticsId", std::string());
        RequireNotEmpty(m_analyticsId, "AnalyticsId", L"AnalyticsId for branding is not set");
        m_defaultBrandId = OptionalValue(section, "DefaultBrandId", std::string());
        m_initialCallingCode = OptionalValue(section, "InitialCallingCode", "1");
        m_gAuthData = OptionalValue(section, "GAuthData", std::string());
        m_printerDriverName = OptionalValue(section, "PrinterDriverName", c_defaultPrinterDriverName);
        m_jabraAppKey = OptionalValue(section, "JabraAppKey", std::string());
        m_jabraAppGuid = OptionalValue(section, "JabraAppGuid", std::string());
        // Every system but macOS reads the Windows client.
        const bool mac = Platform::OsVersion::IsOSX();
        // Only the pair chosen here is read and required, so a file used on Linux or Windows loads
        // without the Mac keys. The same variables go into the error text, which therefore names
        // the key that was looked for.
        const char* const idKey = mac ? "ClientIdMac" : "ClientIdWin";
        const char* const secretKey = mac ? "ClientSecretMac" : "ClientSecretWin";
        m_clientId = OptionalValue(section, idKey, std::string());
        m_clientSecret = OptionalValue(section, secretKey, std::string());
        RequireNotEmpty(m_clientId, idKey, L"required, missing or empty");
        RequireNotEmpty(m_clientSecret, secretKey, L"required, missing or empty");
    }

    void BrandMigration::Load(const Utils::IniFile& file)
    {
        const Utils::IniFileSection* pSection = file.SectionByName(Constants::c_sectionMigration);
        // A file without this section is a normal case, not a fault, and leaves the four texts
        // untouched.
        if (pSection == nullptr)
        {
            return;
        }
        const auto read = [pSection](const char* key) {
            return Utils::Utf8ToWstring(detail::RequireItem(*pSection, key).m_value);
        };
        m_companyName = read("MigrationCompanyName");
        m_migrationAppPath = read("MigrationAppPath");
        // The key is looked up under exactly this spelling; changing it here would make files that
        // carry it fail in RequireItem.
        m_urlLearnMore = read("URLLernMore");
        m_brandName = read("MigrationBrandName");
    }

    // ---- the configuration

    BrandConfig::BrandConfig(const std::wstring& brandIniPath)
        : m_fileSubst(std::make_unique<BrandSubst>()), m_subst(std::make_unique<BrandSubst>())
    {
        RUV_ASSERT(!brandIniPath.empty());
        Utils::QtIniFile file;
        ReadBrandFile(brandIniPath, file);
        // Written after the read has succeeded and before the values are parsed, so a file that
        // opens but holds a bad value still leaves its path in the log.
        Utils::DebugLogFile::Write(L"Brand path: " + brandIniPath, true);
        LoadValues(file);
    }

    BrandConfig::BrandConfig(const Utils::IniFile& file)
        : m_fileSubst(std::make_unique<BrandSubst>()), m_subst(std::make_unique<BrandSubst>())
    {
        LoadValues(file);
    }

    BrandConfig::~BrandConfig() = default;

    // Static, so a caller can read a document without a configuration and hand it to the
    // constructor or to LoadBrands.
    void BrandConfig::ReadBrandFile(const std::wstring& brandIniPath, Utils::QtIniFile& file)
    {
        Utils::IniFileConfig dialect;
        // The readers look their keys up by section, so the dialect has to accept section headers.
        dialect.m_sectionsAllowed = true;
        file.LoadFile(QString::fromStdWString(brandIniPath), Constants::c_brandFileCodec, dialect);
    }

    // The order matters: later steps read what earlier ones stored.
    void BrandConfig::LoadValues(const Utils::IniFile& file)
    {
        // Comes first because m_common.Load below expands the program alias through this table.
        m_fileSubst->Load(file);
        m_publish.Load(file);
        m_features.Load(file);
        m_zoomApps = LoadExternalApp(file, "Zoom");
        m_ytkApps = LoadExternalApp(file, "YTK");
        m_lumrikApps = LoadExternalApp(file, "Lumrik");
        m_pelionApps = LoadExternalApp(file, "Pelion");
        // The effective table is still empty here: an empty "AppPath" is expanded with the file's
        // own names, so that the path holds the program's alias.
        m_common.Load(file, [this](const std::wstring& text) { return m_fileSubst->Process(text, nullptr); });
        m_migration.Load(file);
        // Must precede m_brandItems.Load, which compares each brand's language count with the
        // common list. Against a list still empty, a brand with one language would be rejected (1
        // > 0).
        LoadDefaultLanguges(file);
        {
            // UpdateSubstBrand takes the mutex again inside this block, which works because it is
            // recursive.
            QMutexLocker lock(&m_mutex);
            m_brandItems.Load(file);
            // Load has just made the first listed brand current; this call fills the effective
            // table for it.
            UpdateSubstBrand();
        }
        LoadFeedbackUris(file);
        LoadDorvexGuideUris(file);
    }

    // An absent section, an absent "Data" key and an empty value all mean no applications and give
    // an empty map. Text that is present must parse, or ReadValue reports a BrandFileError. The
    // section name is also stored in each record as m_kind.
    BrandConfig::ExternalAppData BrandConfig::LoadExternalApp(const Utils::IniFile& file, const std::string& section)
    {
        const Utils::IniFileSection* pSection = file.SectionByName(section);
        const Utils::IniFileItem* pData = pSection != nullptr ? pSection->FindItem("Data") : nullptr;
        if (pData == nullptr || pData->m_value.empty())
        {
            return ExternalAppData();
        }
        return detail::ReadValue(section, "Data", [&] { return ParseExternalApps(section, pData->m_value); });
    }

    // Puts the common list into m_brandItems, where it limits the size of the brands' own lists
    // and answers GetLanguages while no brand is current.
    void BrandConfig::LoadDefaultLanguges(const Utils::IniFile& file)
    {
        const Utils::IniFileItem& item = detail::RequireItem(detail::RequireSection(file, c_sectionBrands), "LngList");
        m_brandItems.m_commonLanguages =
            detail::ReadValue(c_sectionBrands, "LngList", [&] { return BrandLanguages(item.m_value); });
    }

    // Like the guide link below, this is read from [Brands] alone, with no look into a brand's own
    // section, so it does not change with the current brand.
    void BrandConfig::LoadFeedbackUris(const Utils::IniFile& file)
    {
        const Utils::IniFileSection& section = detail::RequireSection(file, c_sectionBrands);
        m_feedbackUris = Utils::Utf8ToWstring(detail::RequireItem(section, "FeedbackUri").m_value);
    }

    void BrandConfig::LoadDorvexGuideUris(const Utils::IniFile& file)
    {
        const Utils::IniFileSection& section = detail::RequireSection(file, c_sectionBrands);
        m_dorvexGuideUris = Utils::Utf8ToWstring(detail::RequireItem(section, "DorvexGuideLink").m_value);
    }

    // Starts over from the file's table on each call, because entries of the previous brand would
    // otherwise remain. For a brand with identifier 7, "BrandId" is added as the text "7".
    void BrandConfig::UpdateSubstBrand()
    {
        QMutexLocker lock(&m_mutex);
        *m_subst = *m_fileSubst;
        const BrandItemPtr current = m_brandItems.Current();
        // Without a current brand the table holds just the file's entries.
        if (!current)
        {
            return;
        }
        // The names added are the file's own keys, such as "URLSupport"; a key added to GetURLsMap
        // appears here with no further change.
        for (const auto& url : BrandItem::GetURLsMap(*current))
        {
            m_subst->AddSubst(url.first, *url.second, false);
        }
        m_subst->AddSubst(std::string("BrandId"), LexicalCast<std::string>(current->m_brandId), false);
    }

    // The returned function keeps this and reads m_subst when it is called, not when it is
    // created. It passes m_mutex along because the table is rewritten whenever the brand changes.
    IBrandConfig::SubstFn BrandConfig::GetSubstFunc() const
    {
        return [this](const std::wstring& text) { return m_subst->Process(m_mutex, text, nullptr); };
    }

    IBrandConfig::SubstTrFn BrandConfig::GetSubstTrFunc() const
    {
        return [this](const std::wstring& text, const Utils::SubstTranslateFn& translate) {
            return m_subst->Process(m_mutex, text, translate);
        };
    }

    // The pointer shares ownership of the item. A caller that keeps it across LoadBrands or a
    // change of brand goes on reading the brand it got, and must call again to see the new one.
    BrandItemPtr BrandConfig::GetBrand() const
    {
        QMutexLocker lock(&m_mutex);
        const BrandItemPtr current = m_brandItems.Current();
        // BrandIsSet answers the same question without asserting.
        RUV_ASSERT_MSG(current, "m_brandItems.m_pCurBrand != 0 && \"Current brand is not set.\"");
        return current;
    }

    BrandItemPtr BrandConfig::GetBrand(const std::string& name) const
    {
        QMutexLocker lock(&m_mutex);
        return m_brandItems.GetBrand(name);
    }

    BrandItemPtr BrandConfig::GetBrandByCountry(const std::string& country) const
    {
        QMutexLocker lock(&m_mutex);
        return m_brandItems.GetBrandByCountry(country);
    }

    // Returned by value, so the result stays usable after the lock is released and the brand
    // changes.
    BrandLanguages BrandConfig::GetLanguages() const
    {
        QMutexLocker lock(&m_mutex);
        const BrandItemPtr current = m_brandItems.Current();
        return current ? current->m_languages : m_brandItems.m_commonLanguages;
    }

    bool BrandConfig::BrandIsSet() const
    {
        QMutexLocker lock(&m_mutex);
        return m_brandItems.Current() != nullptr;
    }

    std::vector<std::string> BrandConfig::GetBrandNames() const
    {
        QMutexLocker lock(&m_mutex);
        return m_brandItems.BrandNames();
    }

    void BrandConfig::SetBrandByIdOrCountryName(const boost::optional<std::int64_t>& id, const std::string& country)
    {
        QMutexLocker lock(&m_mutex);
        // An empty name marks an identifier that no brand has and sends the search on to the
        // country. With identifiers 3 and 7 loaded, id 7 settles it at once; id 5 goes by country,
        // and a country that does not match exactly one brand yields the default brand.
        std::string name = id ? m_brandItems.GetBrandNameById(*id) : std::string();
        if (name.empty())
        {
            name = m_brandItems.GetBrandNameByCountry(country);
        }
        m_brandItems.SetBrand(name);
        // Done under the same lock as the switch, so that a reader taking the mutex does not meet
        // the new brand with the old brand's addresses.
        UpdateSubstBrand();
    }

    std::vector<std::wstring> BrandConfig::GetUriSchemes() const
    {
        QMutexLocker lock(&m_mutex);
        return m_brandItems.GetUriSchemes();
    }

    // The current brand goes back to the first one of the new list, even if the earlier choice is
    // still listed; a caller that wants that one must select it again. If Load throws, the rebuild
    // is skipped and the table still fits the brand that was kept.
    void BrandConfig::LoadBrands(const Utils::IniFile& file)
    {
        QMutexLocker lock(&m_mutex);
        m_brandItems.Load(file);
        UpdateSubstBrand();
    }

    BrandSubst::Map BrandConfig::SubstitutionStrings() const
    {
        QMutexLocker lock(&m_mutex);
        return m_subst->SubstitutionStrings();
    }

    // Expanded anew on each call, so the result follows the effective table.
    std::wstring BrandConfig::GetAppUserModelID() const
    {
        return GetSubstFunc()(L"<ProgramName>");
    }
}  // namespace Brand
