#pragma once

// The brand data of the application modes Softphone and Bridge, read from brand.ini (Windows-1251
// INI with sections): product texts and paths, client credentials, the brands with their web
// addresses, languages, feature switches, companion applications and the table of named texts.
//
//     Brand::BrandConfig brand(L"/opt/app/Resources/brand.ini");   // throws on any fault of the file
//     brand.GetSubstFunc()(L"<CompanyName>");
//     brand.SetBrandByIdOrCountryName(boost::none, "DE");
//     Brand::BrandItemPtr current = brand.GetBrand();
//
// A constructed configuration is complete: every fault of the file leaves the constructor as an
// exception (see BrandFile.h for which). Afterwards any thread may read. The current brand, the
// brand list and the effective substitution table change together under one recursive mutex
// (LoadBrands, SetBrandByIdOrCountryName); everything else never changes after loading.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>

#include "Brand/BrandItems.h"
#include "Brand/BrandSubst.h"
#include "Platform/PlatformThread.h"
#include "Utils/IBasicInterface.h"
#include "Utils/IniFile.h"

namespace Brand
{
    // [Publish]
    struct BrandPublish
    {
        void Load(const Utils::IniFile& file);

        std::string m_publishTo;
        std::uint32_t m_publishToPort = 5080;
    };

    // [Features]: boolean switches by name, plus the two default providers.
    struct BrandFeatures
    {
        // Adds to m_flags (not emptied first).
        void Load(const Utils::IniFile& file);
        // Stores the switch name of section: its value when present, else def.
        void LoadFeatureToMap(const Utils::IniFileSection& section, const std::string& name, bool def);
        boost::optional<bool> Get(const std::wstring& name) const;

        std::map<std::wstring, bool> m_flags;
        std::string m_defaultRingtone;
        std::string m_defaultVideoProvider;
    };

    // One companion application of an external-application section ("Data" JSON). Only the
    // platform-neutral fields exist on Linux; the path and store-address fields of macOS and
    // Windows stay empty here.
    struct BrandExternalApp
    {
        std::string m_kind;  // the section's name
        std::wstring m_exePath;
        std::wstring m_exePathSecondary;
        std::wstring m_appUrl;
        std::wstring m_openUrl;
        std::string m_appClientId;  // UTF-8
    };

    // [Common]
    struct BrandCommon
    {
        // subst expands "<ProgramAlias>" for an empty "AppPath".
        void Load(const Utils::IniFile& file, const std::function<std::wstring(const std::wstring&)>& subst);

        std::wstring m_appPath;
        std::wstring m_appDataPath;
        std::string m_analyticsId;
        std::string m_defaultBrandId;
        std::string m_initialCallingCode;
        std::string m_gAuthData;
        std::string m_printerDriverName;
        std::string m_jabraAppKey;
        std::string m_jabraAppGuid;
        std::string m_clientId;
        std::string m_clientSecret;
    };

    // [MigrationFrom]: all empty without the section; with it, every key is required.
    struct BrandMigration
    {
        void Load(const Utils::IniFile& file);

        std::wstring m_companyName;
        std::wstring m_migrationAppPath;
        std::wstring m_urlLearnMore;
        std::wstring m_brandName;
    };

    // The brand configuration as its users hold it. Any thread.
    class IBrandConfig : public Utils::IBasicInterface
    {
    public:
        using SubstFn = std::function<std::wstring(const std::wstring&)>;
        using SubstTrFn = std::function<std::wstring(const std::wstring&, const Utils::SubstTranslateFn&)>;

        // Functions over the effective table: they see later changes of the current brand and
        // must not outlive the configuration.
        virtual SubstFn GetSubstFunc() const = 0;
        virtual SubstTrFn GetSubstTrFunc() const = 0;
        virtual const BrandCommon& GetCommon() const = 0;
        // The current brand (there always is one).
        virtual BrandItemPtr GetBrand() const = 0;
        // A name that is not listed is a hard assertion (the caller's fault).
        virtual BrandItemPtr GetBrand(const std::string& name) const = 0;
        virtual BrandItemPtr GetBrandByCountry(const std::string& country) const = 0;
    };

    class BrandConfig : public IBrandConfig, private boost::noncopyable
    {
    public:
        // Application key -> application, of one external-application section.
        using ExternalAppData = std::map<std::wstring, BrandExternalApp>;

        // Loads the file completely; throws Utils::IStoragable::IoError, Utils::IniFileParseError,
        // Utils::IniFile::SectionNotFound, Utils::IniFileSection::ItemNotFound or BrandFileError.
        // An empty path is a hard assertion.
        explicit BrandConfig(const std::wstring& brandIniPath);
        // The same from a document already read (ReadBrandFile), which need not outlive this.
        explicit BrandConfig(const Utils::IniFile& file);
        ~BrandConfig() override;

        // Reads the brand file's text into file (a fresh document), in the brand file's dialect.
        static void ReadBrandFile(const std::wstring& brandIniPath, Utils::QtIniFile& file);

        // IBrandConfig
        SubstFn GetSubstFunc() const override;
        SubstTrFn GetSubstTrFunc() const override;
        const BrandCommon& GetCommon() const override { return m_common; }
        BrandItemPtr GetBrand() const override;
        BrandItemPtr GetBrand(const std::string& name) const override;
        BrandItemPtr GetBrandByCountry(const std::string& country) const override;

        const std::wstring& GetFeedbackUris() const { return m_feedbackUris; }
        const std::wstring& GetDorvexGuideUris() const { return m_dorvexGuideUris; }
        // The current brand's languages.
        BrandLanguages GetLanguages() const;
        bool BrandIsSet() const;

        std::vector<std::string> GetBrandNames() const;
        // By the identifier when a brand has it, else by the country, else the default brand;
        // then the effective table follows the new current brand.
        void SetBrandByIdOrCountryName(const boost::optional<std::int64_t>& id, const std::string& country);
        std::vector<std::wstring> GetUriSchemes() const;
        // Reloads the brand list from file (the common language list stays as first read). All or
        // nothing: on an exception the previous list and current brand stay.
        void LoadBrands(const Utils::IniFile& file);

        // The effective table (a copy, taken under the mutex).
        BrandSubst::Map SubstitutionStrings() const;
        std::wstring GetAppUserModelID() const;

        const BrandPublish& GetPublish() const { return m_publish; }
        const BrandFeatures& GetFeatures() const { return m_features; }
        const BrandMigration& GetMigration() const { return m_migration; }
        const ExternalAppData& GetZoomApps() const { return m_zoomApps; }
        const ExternalAppData& GetYtkApps() const { return m_ytkApps; }
        const ExternalAppData& GetLumrikApps() const { return m_lumrikApps; }
        const ExternalAppData& GetPelionApps() const { return m_pelionApps; }

        static ExternalAppData LoadExternalApp(const Utils::IniFile& file, const std::string& section);

    private:
        void LoadValues(const Utils::IniFile& file);
        void LoadDefaultLanguges(const Utils::IniFile& file);
        void LoadFeedbackUris(const Utils::IniFile& file);
        void LoadDorvexGuideUris(const Utils::IniFile& file);
        // Rebuilds the effective table from the file table and the current brand; holds m_mutex.
        void UpdateSubstBrand();

        const std::unique_ptr<BrandSubst> m_fileSubst;
        const std::unique_ptr<BrandSubst> m_subst;
        BrandPublish m_publish;
        BrandFeatures m_features;
        ExternalAppData m_zoomApps;
        ExternalAppData m_ytkApps;
        ExternalAppData m_lumrikApps;
        ExternalAppData m_pelionApps;
        BrandCommon m_common;
        BrandMigration m_migration;
        std::wstring m_feedbackUris;
        std::wstring m_dorvexGuideUris;
        mutable Platform::MutexRecursive m_mutex;
        BrandItems m_brandItems;
    };
}  // namespace Brand
