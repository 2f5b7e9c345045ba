/*
 * Covers results that hold either success, with or without a value, or an error with its location
 * and message. A failure is followed from its construction through its description to the
 * exception made from it, which registered hooks see before it is caught. Reading the wrong side
 * of a result ends the process, so those cases run in child processes. The three-way comparison
 * helpers are tested at the end.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "RUV/ErrorsSubsystem.h"
#include "Utils/Result.h"
#include "Utils/StringUtils.h"
#include "TestSupport/TestHelpers.h"

namespace
{
    using WideResult = Utils::Result<std::wstring, true>;
    using WideTextResult = Utils::ResultT<std::wstring, std::wstring>;

    // Counts the exceptions the hooks see, by type.
    class ResultHookCounter : public RUV::ExceptionHook
    {
    public:
        // The hook gets the base class of the exceptions, so the cast picks out those made from a
        // WideResult and ignores the others.
        void Hook(const RUV::BaseException* e) override
        {
            if (dynamic_cast<const WideResult::Exception*>(e) != nullptr)
            {
                ++m_resultExceptions;
            }
        }
        int m_resultExceptions = 0;
    };

    // Type and file names are narrow, while descriptions are wide; this makes them comparable.
    std::wstring ResultWiden(const std::string& s)
    {
        return Utils::Utf8ToWstring(s);
    }

    TEST(ResultTest, SuccessAndFailureConvertToBool)
    {
        // A result without an error is a success, so the default constructor gives one.
        EXPECT_TRUE(static_cast<bool>(WideResult()));
        const WideTextResult value(std::wstring(L"text"));
        ASSERT_TRUE(static_cast<bool>(value));
        EXPECT_EQ(L"text", *value);
        EXPECT_EQ(L"text", value.Val());

        // The three arguments are the error value, the place of the failure and a message, which
        // may be empty.
        const WideTextResult failure(L"bad", RUV_LOCATION, L"");
        EXPECT_FALSE(static_cast<bool>(failure));
        EXPECT_EQ(L"bad", failure.Err());
        // Err of the base class returns the error object with message and location, whereas Err of
        // the typed result returns the error value itself.
        EXPECT_EQ(L"", failure.ResultBase::Err().Msg());

        // Copies share the one error object.
        const WideTextResult copy = failure;
        EXPECT_EQ(&failure.ResultBase::Err(), &copy.ResultBase::Err());
        // One owner is in the failure and one in its copy.
        EXPECT_EQ(2, failure.ErrorPtr().use_count());
    }

    TEST(ResultTest, DescriptionOfAFailure)
    {
        // Holds the number of the next line, where RUV_LOCATION is expanded. The two statements
        // must stay directly below each other.
        const int line = __LINE__ + 1;
        const WideResult failure(L"Can't close global comment", RUV_LOCATION, L"");
        const Utils::ResultBase::IError& error = failure.ResultBase::Err();
        const std::wstring text = error.ToString();

        const std::wstring head = L"UResult<" + ResultWiden(Platform::FormatTypeidName(typeid(std::wstring).name())) +
                                  L">: Can't close global comment @ ";
        EXPECT_EQ(0u, text.find(head)) << text;
        // With an empty message, the quoted part is left out altogether.
        EXPECT_EQ(std::wstring::npos, text.find(L" '")) << text;
        // The location must start exactly where the head ends, right behind " @ ".
        EXPECT_EQ(head.size(), text.find(ResultWiden(std::string(__FILE__) + ":" + std::to_string(line) + " in ")))
            << text;
        EXPECT_EQ(line, error.Location().line);
        // A stack trace may be unavailable. If there is one, it closes the description; if not,
        // its heading must be missing too.
        if (!error.StackTrace().empty())
        {
            const std::wstring block = L"\n*Stack trace*\n" + error.StackTrace();
            ASSERT_GE(text.size(), block.size());
            EXPECT_EQ(block, text.substr(text.size() - block.size()));
        }
        else
        {
            EXPECT_EQ(std::wstring::npos, text.find(L"*Stack trace*"));
        }
    }

    TEST(ResultTest, MessageStandsBehindTheErrorValue)
    {
        const WideResult failure(L"E", RUV_LOCATION, L"while reading");
        const std::wstring text = failure.ResultBase::Err().ToString();
        EXPECT_NE(std::wstring::npos, text.find(L">: E 'while reading' @ ")) << text;
        EXPECT_EQ(L"while reading", failure.ResultBase::Err().Msg());
    }

    TEST(ResultTest, ThrowOnFailThrowsTheDescriptionAfterTheHooksSawIt)
    {
        // Keeps the counter registered as a hook for the duration of the test.
        RUV::ScopedHook<ResultHookCounter> counter;
        const WideResult failure(L"E", RUV_LOCATION, L"");
        const std::wstring description = failure.ResultBase::Err().ToString();
        struct Case
        {
            std::wstring text;
            std::wstring message;
        };
        // The text of the caller appears in quotes in the first line, and empty text leaves no
        // quotes behind. The description of the error follows on the next line.
        const Case cases[] = {
            {L"", L"Failed result\n" + description},
            {L"loading", L"Failed result 'loading'\n" + description},
        };
        int thrown = 0;
        for (const Case& c : cases)
        {
            try
            {
                // The failure is passed along as well, which lets the exception carry the error
                // value "E" and share the error object.
                failure.ResultBase::Err().ThrowOnFail(RUV_LOCATION, c.text, failure);
                ADD_FAILURE() << "no exception";
            }
            catch (const WideResult::Exception& e)
            {
                ++thrown;
                EXPECT_EQ(c.message, e.Message());
                ASSERT_TRUE(e.ErrorValue().has_value());
                EXPECT_EQ(L"E", *e.ErrorValue());
                EXPECT_EQ(failure.ErrorPtr(), e.Error());
                EXPECT_EQ(std::string(__FILE__), e.GetLocation().file);
            }
        }
        // Makes sure that both cases went through the handler; the hook count then shows one call
        // for each exception.
        EXPECT_EQ(2, thrown);
        EXPECT_EQ(2, counter->m_resultExceptions);
    }

    // An exception can be built from a successful result. It then has no message, no value and no
    // error object.
    TEST(ResultTest, ExceptionOfAResultAloneHasNoValue)
    {
        const WideResult::Exception e{WideResult()};
        EXPECT_TRUE(e.Message().empty());
        EXPECT_FALSE(e.ErrorValue().has_value());
        EXPECT_EQ(nullptr, e.Error());
    }

    TEST(ResultTest, MisreadResultsEndTheProcess)
    {
        using TestSupport::AssertionText;
        // The two Err functions guard different members, so the name in the assertion tells which
        // one was misread.
        EXPECT_EXIT(WideResult().Err(), testing::KilledBySignal(SIGTERM), AssertionText("m_pError"));
        EXPECT_EXIT(WideResult().ResultBase::Err(), testing::KilledBySignal(SIGTERM), AssertionText("m_error"));
        // Asking a failure for its value puts the whole description into the output before the
        // process ends, so the cause is not lost.
        EXPECT_EXIT(WideTextResult(L"Can't close global comment", RUV_LOCATION, L"").Val(),
                    testing::KilledBySignal(SIGTERM),
                    "Aborted!.*\n>>>\nFailed result\nUResult<.*>: Can't close global comment @ .*Result_test");
    }

    TEST(ResultTest, CompareToIntUsesOnlyLessThan)
    {
        EXPECT_EQ(0, Utils::CompareToInt(std::wstring(L"a"), std::wstring(L"a")));
        EXPECT_EQ(-1, Utils::CompareToInt(std::wstring(L"a"), std::wstring(L"b")));
        EXPECT_EQ(1, Utils::CompareToInt(std::wstring(L"b"), std::wstring(L"a")));
    }

    TEST(ResultTest, CompareContToIntDecidesByFirstDifferenceThenBySize)
    {
        struct Case
        {
            std::vector<int> a;
            std::vector<int> b;
            int result;
        };
        // The first differing element decides, whatever the sizes: {2} against {1, 9} gives 1.
        // Only when one is the beginning of the other does the size count, as in {1} against {1,
        // 2}, which gives -1.
        const Case cases[] = {
            {{}, {}, 0},      {{1}, {1, 2}, -1}, {{1, 2}, {1}, 1},   {{2}, {1, 9}, 1},
            {{1, 9}, {2}, -1}, {{3, 4}, {3, 4}, 0}, {{3, 4}, {3, 5}, -1},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.result, Utils::CompareContToInt(c.a, c.b, &Utils::CompareToInt<int>))
                << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
        }
    }
}  // namespace
