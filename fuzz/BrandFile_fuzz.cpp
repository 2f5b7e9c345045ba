// The brand data file as the set-up of modes Softphone and Bridge reads it: bytes decoded with
// Windows-1251 into lines, parsed in the brand file's dialect (sections allowed), then loaded into
// a brand configuration.
//
// Oracles besides the sanitizers: only exceptions of the error family (or of the standard library
// from the INI reader) leave the load, never a hard assertion; a loaded configuration has a current
// brand, the first listed one; every listed brand is found by its name, by its identifier and by
// its country; selecting by identifier or country always lands on a listed brand; substitution
// ends; and reloading the same document gives the same list again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Brand/BrandConfig.h"
#include "FuzzSupport.h"
#include "Utils/StringList.h"
#include "Utils/StringUtils.h"

namespace
{
    const char* const c_codec = "Windows-1251";

    void CheckBrands(Brand::BrandConfig& brand, const Utils::IniFile& file)
    {
        const std::vector<std::string> names = brand.GetBrandNames();
        if (names.empty() || !brand.BrandIsSet() || brand.GetBrand()->m_sectionName != names.front())
        {
            OxFuzz::Fail("a loaded brand list without the first listed brand current");
        }
        for (const std::string& name : names)
        {
            const Brand::BrandItemPtr item = brand.GetBrand(name);
            if (item->m_sectionName != name || !brand.GetBrandByCountry(item->m_countryName))
            {
                OxFuzz::Fail("a listed brand not found by its name or country");
            }
            brand.SetBrandByIdOrCountryName(item->m_brandId, item->m_countryName);
            if (brand.GetBrand()->m_brandId != item->m_brandId)
            {
                OxFuzz::Fail("selecting by an existing identifier picked another brand");
            }
            brand.SetBrandByIdOrCountryName(boost::none, item->m_countryName);
            brand.GetSubstFunc()(L"<BrandId><URLSupport><OS><" + Utils::Utf8ToWstring(name) + L">");
        }
        brand.GetUriSchemes();
        brand.GetAppUserModelID();

        brand.LoadBrands(file);
        if (brand.GetBrandNames() != names || brand.GetBrand()->m_sectionName != names.front())
        {
            OxFuzz::Fail("reloading the same document changed the brand list");
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Utils::StringList lines(data, static_cast<int>(size), c_codec);
    const Utils::QtIniFile::ConvertFunctor convert(c_codec);
    Utils::QtIniFile::LinesSource source(lines, convert);
    Utils::QtIniFile file;
    Utils::IniFileConfig dialect;
    dialect.m_sectionsAllowed = true;
    try
    {
        file.Load(source, dialect);
    }
    catch (const Utils::IniFileParseError&)
    {
        return 0;
    }

    std::unique_ptr<Brand::BrandConfig> brand;
    try
    {
        brand = std::make_unique<Brand::BrandConfig>(file);
    }
    catch (const RUV::BaseException&)
    {
        return 0;
    }
    CheckBrands(*brand, file);
    return 0;
}
