#pragma once

#include <exception>
#include <string>
#include <utility>

namespace Utils
{
    // A plain standard exception carrying a narrow message.
    class ExceptionMsg : public std::exception
    {
    public:
        explicit ExceptionMsg(std::string message) : m_message(std::move(message)) {}

        const char* what() const noexcept override { return m_message.c_str(); }

    private:
        std::string m_message;
    };
}  // namespace Utils
