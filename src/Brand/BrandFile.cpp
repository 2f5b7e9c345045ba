/*
 * Decodes bytes of the brand file and provides the lookups and throwing helpers that the section
 * readers build on. A reader takes a section, then an item from it, then converts the value; a
 * failure at each stage has its own exception type, with names decoded for the message. The
 * references handed out point into the file document and hold only while it lives unchanged.
 */
#include "Brand/BrandFile.h"

#include <QTextCodec>

namespace Brand
{
    std::wstring DecodeLocal(const std::string& bytes)
    {
        // Windows-1251 is built into Qt; a Qt without it could not have read the file either.
        static QTextCodec* const s_codec = QTextCodec::codecForName(Constants::c_brandFileCodec);
        RUV_ASSERT(s_codec != nullptr);
        // The length is passed explicitly, so a zero byte inside the text does not cut it short.
        return s_codec->toUnicode(bytes.data(), static_cast<int>(bytes.size())).toStdWString();
    }

    namespace detail
    {
        const Utils::IniFileSection& RequireSection(const Utils::IniFile& file, const std::string& section)
        {
            const Utils::IniFileSection* pSection = file.SectionByName(section);
            if (pSection == nullptr)
            {
                file.ThrowSectionNotFound(section);
            }
            return *pSection;
        }

        void ThrowMissingKey(const std::string& section, const std::string& key)
        {
            RUV::DoException<Utils::IniFileSection::ItemNotFound>(
                L"Item not found, name " + DecodeLocal(key) + L", section " + DecodeLocal(section), RUV_LOCATION);
        }

        const Utils::IniFileItem& RequireItem(const Utils::IniFileSection& section, const std::string& key)
        {
            const Utils::IniFileItem* pItem = section.FindItem(key);
            if (pItem == nullptr)
            {
                ThrowMissingKey(section.m_name, key);
            }
            return *pItem;
        }

        // A narrow key selects this overload and is decoded once here; a key that is already wide
        // goes straight to the other one.
        void ThrowValueError(const std::string& section, const std::string& key, const std::wstring& reason)
        {
            ThrowValueError(section, DecodeLocal(key), reason);
        }

        void ThrowValueError(const std::string& section, const std::wstring& key, const std::wstring& reason)
        {
            RUV::DoException<BrandFileError>(
                L"Brand file: section [" + DecodeLocal(section) + L"], key " + key + L": " + reason, RUV_LOCATION);
        }

        bool ReadBool(const Utils::IniFileItem& item, const std::string& section)
        {
            bool error = false;
            const bool value = item.AsBool(&error);
            // The value counts only while error is false; otherwise the message quotes the text
            // that did not read.
            if (error)
            {
                ThrowValueError(section, item.m_name, L"not a boolean: '" + DecodeLocal(item.m_value) + L"'");
            }
            return value;
        }
    }  // namespace detail
}  // namespace Brand
