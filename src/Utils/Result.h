#pragma once

// Results that carry either a value or an error, for code that reports failure by return value
// rather than by exception (the line-based INI parser).
//
//     Utils::ResultT<std::wstring, std::wstring> Clean(const std::wstring& line)
//     {
//         if (line.empty())
//             return Utils::ResultT<std::wstring, std::wstring>(L"empty line", RUV_LOCATION, L"");
//         return Utils::ResultT<std::wstring, std::wstring>(line);
//     }
//     auto res = Clean(text);
//     if (!res) { use res.Err(); }        // the error value
//     else      { use *res; }             // the value
//
// A failure records the error value, an optional message, the location where it was made and the
// stack trace of that moment. Reading the value of a failure, or the error of a success, is a
// hard assertion (our own misuse); a caller that wants an exception asks the error for one:
//     res.ResultBase::Err().ThrowOnFail(RUV_LOCATION, L"loading x", res);
//
// A result never changes after construction; copies share one immutable error object, so copies
// may be read from any thread.

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "Platform/PlatformTypeName.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ComparableT.h"  // CompareToInt and CompareContToInt, which compare results
#include "Utils/IBasicInterface.h"

namespace Utils
{
    namespace ResultDetail
    {
        // Bytes widened one to one: the texts here (type names, file names, stack traces) are ASCII
        // in practice, and a byte above 0x7F must not make the description fail.
        inline std::wstring Widen(const std::string& text)
        {
            std::wstring out;
            out.reserve(text.size());
            for (const char c : text)
            {
                out += static_cast<wchar_t>(static_cast<unsigned char>(c));
            }
            return out;
        }

        template <class T>
        std::wstring ValueText(const T& value)
        {
            if constexpr (std::is_same<T, std::wstring>::value)
            {
                return value;
            }
            else
            {
                std::wostringstream text;
                text << value;
                return text.str();
            }
        }
    }  // namespace ResultDetail

    class ResultBase
    {
    public:
        class IError : public IBasicInterface
        {
        public:
            // "UResult<type>: value 'message' @ location" and the stack trace block.
            virtual std::wstring ToString() const = 0;
            virtual std::wstring Msg() const = 0;
            virtual RUV::CppLocation Location() const = 0;
            virtual std::wstring StackTrace() const = 0;
            // The hard assertion with this error's full description; does not return.
            virtual void Assert(const RUV::CppLocation& location, const std::wstring& text) const = 0;
            // Throws this error as the result type's Exception (seen by the exception hooks first).
            virtual void ThrowOnFail(const RUV::CppLocation& location, const std::wstring& text,
                                     const ResultBase& result) const = 0;
        };

        explicit operator bool() const { return !m_error; }

        // The error of a failure; a success is the hard assertion "m_error".
        const IError& Err() const
        {
            RUV_ASSERT(m_error);
            return *m_error;
        }

        const std::shared_ptr<const IError>& ErrorPtr() const { return m_error; }

    protected:
        ResultBase() = default;
        explicit ResultBase(std::shared_ptr<const IError> error) : m_error(std::move(error)) {}

    private:
        std::shared_ptr<const IError> m_error;  // empty for a success
    };

    // An RUV::Exception that keeps the error of the result it was made from alive.
    class ResultException : public RUV::Exception
    {
    public:
        ResultException(const std::wstring& message, const RUV::CppLocation& location, const ResultBase& result)
            : RUV::Exception(message, location, boost::any()), m_error(result.ErrorPtr())
        {
        }

        const std::shared_ptr<const ResultBase::IError>& Error() const { return m_error; }

    private:
        std::shared_ptr<const ResultBase::IError> m_error;
    };

    // A success (default constructed) or a failure with an error value of TErrorType. Only the form
    // that records location and stack trace exists.
    template <class TErrorType, bool c_captureLocation = true>
    class Result : public ResultBase
    {
        static_assert(c_captureLocation, "only results that record their location and stack trace exist");

    public:
        class Exception : public ResultException
        {
        public:
            Exception(const std::wstring& message, const RUV::CppLocation& location, const TErrorType& error,
                      const ResultBase& result)
                : ResultException(message, location, result), m_errorValue(error)
            {
            }

            // No message, no location, no error value.
            explicit Exception(const ResultBase& result)
                : ResultException(std::wstring(), RUV::CppLocation(nullptr, nullptr, 0), result)
            {
            }

            const std::optional<TErrorType>& ErrorValue() const { return m_errorValue; }

            // The calling thread's stack trace, as the exception machinery takes it.
            static std::string CaptureStackTrace()
            {
                Exception e{Result()};
                RUV::SetExceptionStackTrace(e);
                return e.StackTrace();
            }

        private:
            std::optional<TErrorType> m_errorValue;
        };

        class ErrorImpl : public ResultBase::IError
        {
        public:
            ErrorImpl(const TErrorType& error, const std::wstring& message, const RUV::CppLocation& location)
                : m_error(error),
                  m_message(message),
                  m_location(location),
                  m_stackTrace(ResultDetail::Widen(Exception::CaptureStackTrace()))
            {
            }

            const TErrorType& Value() const { return m_error; }

            std::wstring ToString() const override
            {
                std::wstring text = L"UResult<";
                text += ResultDetail::Widen(Platform::FormatTypeidName(typeid(TErrorType).name()));
                text += L">: ";
                text += ResultDetail::ValueText(m_error);
                if (!m_message.empty())
                {
                    text += L" '" + m_message + L"'";
                }
                if (m_location.file != nullptr)
                {
                    text += L" @ " + ResultDetail::Widen(m_location.ToString());
                }
                if (!m_stackTrace.empty())
                {
                    text += L"\n*Stack trace*\n" + m_stackTrace;
                }
                return text;
            }

            std::wstring Msg() const override { return m_message; }
            RUV::CppLocation Location() const override { return m_location; }
            std::wstring StackTrace() const override { return m_stackTrace; }

            // "Failed result", the text between quotes when there is one, a line break, ToString().
            std::wstring MakeMessage(const std::wstring& text) const
            {
                std::wstring message = L"Failed result";
                if (!text.empty())
                {
                    message += L" '" + text + L"'";
                }
                return message + L"\n" + ToString();
            }

            void Assert(const RUV::CppLocation& location, const std::wstring& text) const override
            {
                RUV::DoAssert(MakeMessage(text), location, true);
                std::abort();  // DoAssert ends the process
            }

            void ThrowOnFail(const RUV::CppLocation& location, const std::wstring& text,
                             const ResultBase& result) const override
            {
                Exception e(MakeMessage(text), location, m_error, result);
                RUV::SetExceptionStackTrace(e);
                RUV::ProcessHook(&e);
                throw e;
            }

        private:
            const TErrorType m_error;
            const std::wstring m_message;
            const RUV::CppLocation m_location;
            const std::wstring m_stackTrace;
        };

        // A success.
        Result() = default;

        // A failure made at `location` (RUV_LOCATION); the message may be empty.
        Result(const TErrorType& error, const RUV::CppLocation& location, const std::wstring& message)
            : Result(std::make_shared<const ErrorImpl>(error, message, location))
        {
        }

        // The error value of a failure; a success is the hard assertion "m_pError".
        const TErrorType& Err() const
        {
            RUV_ASSERT(m_pError);
            return m_pError->Value();
        }

    protected:
        const ErrorImpl* ErrorImplPtr() const { return m_pError; }

    private:
        explicit Result(const std::shared_ptr<const ErrorImpl>& error) : ResultBase(error), m_pError(error.get()) {}

        const ErrorImpl* m_pError = nullptr;  // the object ResultBase owns; null for a success
    };

    // A Result that carries a value when it is a success.
    template <class TValue, class TErrorType, bool c_captureLocation = true>
    class ResultTx : public Result<TErrorType, c_captureLocation>
    {
        using Base = Result<TErrorType, c_captureLocation>;

    public:
        // A success holding the value.
        ResultTx(TValue value) : m_value(std::move(value)) {}

        // A failure; no value.
        ResultTx(const TErrorType& error, const RUV::CppLocation& location, const std::wstring& message)
            : Base(error, location, message)
        {
        }

        // The value of a success. A failure ends the process with the error's full description.
        TValue& Val()
        {
            CheckValue();
            return *m_value;
        }
        const TValue& Val() const
        {
            CheckValue();
            return *m_value;
        }
        TValue& operator*() { return Val(); }
        const TValue& operator*() const { return Val(); }

    private:
        void CheckValue() const
        {
            if (!m_value)
            {
                this->ErrorImplPtr()->Assert(RUV_LOCATION, std::wstring());
            }
        }

        std::optional<TValue> m_value;
    };

    template <class TValue, class TErrorType>
    using ResultT = ResultTx<TValue, TErrorType, true>;
}  // namespace Utils
