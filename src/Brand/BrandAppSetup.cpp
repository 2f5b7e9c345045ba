/*
 * Adapts BrandConfig to the IAppBrand interface used by the application set-up. A factory is
 * registered during static initialization; each call to it builds an object with its own
 * configuration made from the given path, and the interface methods answer from that
 * configuration.
 */
#include "Brand/BrandAppSetup.h"

#include "Brand/BrandConfig.h"
#include "Brand/BrandFile.h"
#include "Utils/StringUtils.h"

namespace Brand
{
    namespace
    {
        class AppBrandImpl : public TamselAppSetup::IAppBrand
        {
        public:
            explicit AppBrandImpl(const std::wstring& path) : m_config(path) {}

            // TamselAppSetup::IAppBrand
            std::wstring Subst(const std::wstring& text) const override { return m_config.GetSubstFunc()(text); }

            std::wstring CommonAppDataPath() const override { return m_config.GetCommon().m_appDataPath; }

            Brand CurrentBrand() const override
            {
                // Keeps the brand item in a local pointer so that all the fields copied below come
                // from the same item.
                const BrandItemPtr current = m_config.GetBrand();
                Brand brand;
                brand.platformServer = current->m_urlPlatformServer;
                brand.syncLanguages = current->m_syncLanguages;
                brand.urlUpdateServer = current->m_urlUpdateServer;
                // The set-up takes the path as UTF-8; the file holds it in its own encoding.
                brand.dataCollectionPath = Utils::WstringToUtf8(DecodeLocal(current->m_dataCollectionPath));
                brand.dataCollectionEnabled = current->m_dataCollectionEnabled;
                return brand;
            }

        private:
            const BrandConfig m_config;
        };

        // The comma expression makes the registration call and then yields true, so initializing
        // this otherwise unread constant is what performs the registration.
        [[maybe_unused]] const bool g_brandFactoryRegistered = (TamselAppSetup::SetBrandFactory(&CreateAppBrand), true);
    }  // namespace

    std::unique_ptr<TamselAppSetup::IAppBrand> CreateAppBrand(const std::wstring& path)
    {
        return std::make_unique<AppBrandImpl>(path);
    }
}  // namespace Brand
