#pragma once

// What every reader of the brand data file shares: its codec, its section and key names, its
// error, and the lookups that name the section and the key in what they throw.
//
// The brand file (brand.ini) is outside input: whatever it holds ends in an exception, never in a
// hard assertion. A missing section is Utils::IniFile::SectionNotFound, a missing key
// Utils::IniFileSection::ItemNotFound naming the key and its section, and a value that does not
// read (a boolean, a number, JSON, a language list, a required text left empty) Brand::BrandFileError
// naming the section and the key. Stateless; any thread.

#include <string>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/IniFile.h"

namespace Brand
{
    class BrandFileError : public RUV::Exception
    {
    public:
        using RUV::Exception::Exception;
    };

    namespace Constants
    {
        // The file is Windows-1251 text; its "local" values are decoded with this codec, whatever
        // the process locale is.
        constexpr const char* c_brandFileCodec = "Windows-1251";

        constexpr const char* c_sectionSubst = "Subst";
        constexpr const char* c_sectionPublish = "Publish";
        constexpr const char* c_valuePublishTo = "PublishTo";
        constexpr const char* c_valuePublishToPort = "PublishToPort";
        constexpr const char* c_sectionFeatures = "Features";
        constexpr const char* c_sectionCommon = "Common";
        constexpr const char* c_sectionMigration = "MigrationFrom";
        constexpr const char* c_sectionBrands = "Brands";
    }  // namespace Constants

    // Bytes of the brand file (names and values as the INI reader hands them out) as wide text.
    std::wstring DecodeLocal(const std::string& bytes);

    namespace detail
    {
        const Utils::IniFileSection& RequireSection(const Utils::IniFile& file, const std::string& section);
        // ItemNotFound "Item not found, name <key>, section <section>".
        [[noreturn]] void ThrowMissingKey(const std::string& section, const std::string& key);
        const Utils::IniFileItem& RequireItem(const Utils::IniFileSection& section, const std::string& key);
        // BrandFileError "Brand file: section [<section>], key <key>: <reason>".
        [[noreturn]] void ThrowValueError(const std::string& section, const std::string& key, const std::wstring& reason);
        // The same for a key already decoded.
        [[noreturn]] void ThrowValueError(const std::string& section, const std::wstring& key, const std::wstring& reason);

        // Runs read(); an exception of ours or of the standard library leaves as BrandFileError
        // naming the section and the key, with the original message as the reason.
        template <class TRead>
        auto ReadValue(const std::string& section, const std::string& key, TRead&& read) -> decltype(read())
        {
            try
            {
                return read();
            }
            catch (const RUV::BaseException& e)
            {
                ThrowValueError(section, key, e.Message());
            }
            catch (const std::exception& e)
            {
                ThrowValueError(section, key, DecodeLocal(e.what()));
            }
        }

        bool ReadBool(const Utils::IniFileItem& item, const std::string& section);
    }  // namespace detail
}  // namespace Brand
