/*
 * Pins down the exact text of the exception classes and what the throw functions add to an
 * exception. Exceptions built by hand have no stack trace until one is set, so whole strings can
 * be compared; those raised through the throw functions get a trace and are checked in parts. The
 * thread part differs between runs, so expected strings take it from CurrentThreadInfo.
 */
#include <gtest/gtest.h>

#include <string>

#include "RUV/ErrorsSubsystem.h"

namespace
{
    class Derived : public RUV::Exception
    {
    public:
        using RUV::Exception::Exception;
    };

    // The null file makes the whole location print as empty, although function and line are set.
    const RUV::CppLocation c_noFile(nullptr, "f()", 12);

    std::wstring Widen(const std::string& s)
    {
        return RUV::ToWide(s);
    }
}  // namespace

TEST(CppLocation, Text)
{
    EXPECT_EQ(c_noFile.ToString(), "");
    EXPECT_EQ(c_noFile.ToStringW(), L"");
    const RUV::CppLocation location("src/Dir/File.cpp", "void G(int)", -27);
    EXPECT_EQ(location.ToString(), "src/Dir/File.cpp:-27 in void G(int)");
    EXPECT_EQ(location.ToStringW(), L"src/Dir/File.cpp:-27 in void G(int)");

    // The raising site's file text is kept as the compiler wrote it.
    const RUV::CppLocation here = RUV_LOCATION;
    EXPECT_STREQ(here.file, __FILE__);
}

TEST(BaseException, TextWithoutOptionalParts)
{
    const RUV::Exception e(L"", c_noFile, boost::any());
    // WhatMsg drops the >>> block for an empty message and the @ part for an empty location, while
    // UserMsgAndLocation keeps its quotes and separators around nothing.
    EXPECT_EQ(e.WhatMsg(), L"Exception RUV::Exception in thread " + Widen(RUV::CurrentThreadInfo()));
    EXPECT_EQ(e.UserMsgAndLocation(false), L"\"\" @ ");
    EXPECT_EQ(e.UserMsgAndLocation(true), L"\"\"\n\n");
}

TEST(BaseException, FullTextLayout)
{
    Derived e(L"bad value", RUV::CppLocation("F.cpp", "G()", 27), boost::any(5));
    e.SetStackTrace("0 frame\n");
    // GCC and Clang mangle the anonymous namespace as _GLOBAL__N_1, so moving Derived to a named
    // namespace would change this text.
    EXPECT_EQ(e.WhatMsg(), L"Exception \n>>>\nbad value\n<<<\n_GLOBAL__N_1::Derived in thread " +
                               Widen(RUV::CurrentThreadInfo()) + L" @ F.cpp:27 in G()\n* Stack trace *\n0 frame\n");
    EXPECT_EQ(e.UserMsgAndLocation(false), L"\"bad value\" @ F.cpp:27 in G()");
    EXPECT_EQ(e.UserMsgAndLocation(true), L"\"bad value\"\n\nF.cpp:27 in G()");
    EXPECT_EQ(e.Location(), "F.cpp:27 in G()");

    const Derived copy(e);
    EXPECT_EQ(copy.WhatMsg(), e.WhatMsg());
    EXPECT_EQ(boost::any_cast<int>(copy.Payload()), 5);
}

TEST(BaseException, WhatIsCachedUntilTheStackTraceChanges)
{
    RUV::Exception e(L"m\u00e9", c_noFile, boost::any());
    const std::string first = e.what();
    EXPECT_EQ(first, std::string(e.what()));
    EXPECT_NE(first.find("m\xc3\xa9"), std::string::npos);  // UTF-8
    e.SetStackTrace("0 new trace\n");
    EXPECT_NE(std::string(e.what()).find("* Stack trace *\n0 new trace\n"), std::string::npos);
}

TEST(ThrowFamily, ThrowsTheTemplateTypeWithLocationAndTrace)
{
    // RUV_THROW must stay exactly three lines below this one, since its line number is compared
    // with this value.
    const int line = __LINE__ + 3;
    try
    {
        RUV_THROW(Derived, L"raised");
        FAIL();
    }
    catch (const RUV::BaseException& e)
    {
        EXPECT_NE(dynamic_cast<const Derived*>(&e), nullptr);
        EXPECT_EQ(e.Message(), L"raised");
        EXPECT_EQ(e.GetLocation().line, line);
        EXPECT_STREQ(e.GetLocation().file, __FILE__);
        EXPECT_FALSE(e.StackTrace().empty());
        EXPECT_NE(e.WhatMsg().find(L"_GLOBAL__N_1::Derived in thread "), std::wstring::npos);
    }

    try
    {
        RUV::DoExceptionPayload<RUV::Exception>(RUV_LOCATION, L"with payload", boost::any(std::string("p")));
    }
    catch (const RUV::Exception& e)
    {
        EXPECT_EQ(boost::any_cast<std::string>(e.Payload()), "p");
    }

    RUV::TutException built(L"prepared", RUV_LOCATION, boost::any());
    // RaiseException stores the trace in the object it is given, so built can be inspected after
    // the throw.
    EXPECT_THROW(RUV::RaiseException(built), RUV::TutException);
    EXPECT_FALSE(built.StackTrace().empty());
}

TEST(ThrowFamily, ExceptionTraitsAreCrossCasts)
{
    class Quiet : public RUV::Exception, public RUV::INonTraceable
    {
    public:
        using RUV::Exception::Exception;
    };
    const Quiet quiet(L"", c_noFile, boost::any());
    const RUV::Exception plain(L"", c_noFile, boost::any());
    // The trait is a second base beside RUV::Exception, so it depends on the object's dynamic
    // type. INoStackTrace, which Quiet lacks, must not be reported along with it.
    EXPECT_TRUE(RUV::HasExceptionTrait<RUV::INonTraceable>(quiet));
    EXPECT_FALSE(RUV::HasExceptionTrait<RUV::INoStackTrace>(quiet));
    EXPECT_FALSE(RUV::HasExceptionTrait<RUV::INonTraceable>(plain));
}
