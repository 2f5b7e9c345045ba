/*
 * These tests check the texts that describe a failure. ExceptionInfo is built either from a type
 * name and a message or from an exception object, and ToString lays out its parts. The AppExit
 * tests check the location text and then, in child processes, that the reason is written before
 * the process aborts.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <typeinfo>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/AppExit.h"
#include "Utils/ExceptionInfo.h"
#include "Utils/ExceptionMsg.h"

namespace
{
    class EmptyMessage : public std::exception
    {
    public:
        const char* what() const noexcept override { return ""; }
    };
}  // namespace

TEST(ExceptionInfo, TextLayout)
{
    struct Case
    {
        const char* name;
        Utils::ExceptionInfo info;
        std::wstring expected;
    };
    Utils::ExceptionInfo full(typeid(std::runtime_error).name(), L"boom");
    full.where = L"Reader";
    full.stackTrace = "0 f\n";
    // With both parts empty the text is empty, but as soon as one is set the other gets a
    // placeholder.
    const Case cases[] = {
        {"all empty", Utils::ExceptionInfo("", L""), L""},
        {"no type", Utils::ExceptionInfo("", L"x"), L"Exception type [no type information] info 'x'"},
        {"no info", Utils::ExceptionInfo("N5Utils9ByteArrayE", L""), L"Exception type 'Utils::ByteArray' info [no info]"},
        // Names in the std abbreviation come back encoded.
        {"every part", full,
         L"Reader; Exception type 'St13runtime_error' info 'boom'\n * stack trace * \n0 f\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.info.ToString(), c.expected);
    }
}

TEST(ExceptionInfo, FromStandardAndOwnExceptions)
{
    // Braces are needed: with parentheses this line would declare a function.
    const Utils::ExceptionInfo empty{EmptyMessage()};
    EXPECT_EQ(empty.type, typeid(EmptyMessage).name());
    EXPECT_EQ(empty.ToString().find(L"Exception type '"), 0u);
    // The class is in an unnamed namespace, whose decoded spelling depends on the compiler, so
    // just the start and the end of the text are compared.
    EXPECT_NE(empty.ToString().find(L"EmptyMessage' info [no info]"), std::wstring::npos);
    EXPECT_TRUE(empty.where.empty());
    EXPECT_TRUE(empty.stackTrace.empty());

    const Utils::ExceptionInfo msg{Utils::ExceptionMsg("plain text")};
    EXPECT_EQ(msg.info, L"plain text");
    EXPECT_EQ(msg.type, typeid(Utils::ExceptionMsg).name());

    try
    {
        RUV_THROW(RUV::Exception, L"own");
    }
    catch (const std::exception& e)
    {
        const Utils::ExceptionInfo own(e);
        // The reference is to std::exception, so this holds only if the constructor asks for the
        // dynamic type.
        EXPECT_EQ(own.type, typeid(RUV::Exception).name());
        EXPECT_EQ(own.info, dynamic_cast<const RUV::BaseException&>(e).WhatMsg());
    }
}

TEST(AppExit, LocationText)
{
    // A null file empties the whole text, even with a function and line given, while a null
    // function just leaves nothing after "in ".
    EXPECT_EQ(Utils::CppLocation(nullptr, "f", 3).ToString(), "");
    EXPECT_EQ(Utils::CppLocation("A", nullptr, 3).ToString(), "A:3 in ");
    EXPECT_EQ(Utils::CppLocation("A", "g()", -3).ToString(), "A:-3 in g()");
}

TEST(AppExitDeathTest, WritesTheReasonAndAborts)
{
    EXPECT_EXIT(Utils::AppExit(L"x"), testing::KilledBySignal(SIGABRT), "AppExit, reason: x\n");
    // The location follows the reason after an "@", and the accented letter must reach stderr in
    // the encoding of the narrow literal.
    EXPECT_EXIT(Utils::AppExit(L"y \u00e9", Utils::CppLocation("F", "g", 7)), testing::KilledBySignal(SIGABRT),
                "AppExit, reason: y \u00e9 @ F:7 in g\n");
}
