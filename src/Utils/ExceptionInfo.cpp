/*
 * Turns a caught exception into text, either as a full record for the log or as the bare message.
 * Both ways first ask whether the exception derives from RUV::BaseException, whose text is already
 * wide, and otherwise convert what() from the locale's encoding. ToString then joins whichever
 * parts of the record are filled in.
 */
#include "Utils/ExceptionInfo.h"

#include <typeinfo>
#include <utility>

#include "Platform/PlatformTypeName.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    namespace
    {
        // Maps each byte to the character of the same number, so it can't fail on bytes that are
        // invalid in the locale. Without the step through unsigned char, a byte such as 0xE9 could
        // turn negative where char is signed, instead of becoming 233.
        std::wstring WidenBytes(const std::string& text)
        {
            std::wstring result;
            result.reserve(text.size());
            for (char c : text)
            {
                result.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
            }
            return result;
        }
    }  // namespace

    ExceptionInfo::ExceptionInfo(const std::exception& e) : type(typeid(e).name())
    {
        // The pointer form of dynamic_cast gives null for a foreign exception instead of throwing.
        if (const auto* own = dynamic_cast<const RUV::BaseException*>(&e))
        {
            info = own->WhatMsg();
        }
        else
        {
            info = LocaleStringToUnicode(e.what());
        }
    }

    ExceptionInfo::ExceptionInfo(std::string type, const std::wstring& info)
        : type(std::move(type)), info(info)
    {
    }

    std::wstring ExceptionText(const std::exception& e)
    {
        if (const auto* own = dynamic_cast<const RUV::BaseException*>(&e))
        {
            return own->Message();
        }
        return LocaleStringToUnicode(e.what());
    }

    std::wstring ExceptionInfo::ToString() const
    {
        std::wstring result;
        if (!where.empty())
        {
            result += where;
            result += L"; ";
        }
        // One known half is enough to print both; the missing half gets its bracketed placeholder.
        if (!type.empty() || !info.empty())
        {
            result += L"Exception type ";
            result += type.empty() ? L"[no type information]"
                                   : L"'" + WidenBytes(Platform::FormatTypeidName(type.c_str())) + L"'";
            result += L" info ";
            result += info.empty() ? L"[no info]" : L"'" + info + L"'";
        }
        if (!stackTrace.empty())
        {
            result += L"\n * stack trace * \n";
            result += WidenBytes(stackTrace);
        }
        return result;
    }
}  // namespace Utils
