#pragma once

#include <exception>
#include <string>

namespace Utils
{
    // Printable record of a caught exception.
    class ExceptionInfo
    {
    public:
        // type: the run-time type name (encoded) of e's dynamic type; info: WhatMsg() of the
        // system's own exceptions, what() from the locale encoding for any other.
        explicit ExceptionInfo(const std::exception& e);
        ExceptionInfo(std::string type, const std::wstring& info);

        // "<where>; Exception type '<readable type>' info '<info>'" and the stack trace after
        // "\n * stack trace * \n"; each part only when it has something to say. All empty: "".
        std::wstring ToString() const;

        std::wstring where;      // optional context; empty unless a user sets it
        std::string stackTrace;  // optional; empty unless a user sets it
        std::string type;
        std::wstring info;
    };

    // The message of e alone: Message() of the system's own exceptions, what() from the locale
    // encoding for any other. This is what may go to a peer; ExceptionInfo (type, thread, source
    // location, stack trace with code addresses) belongs in our own log only.
    std::wstring ExceptionText(const std::exception& e);
}  // namespace Utils
