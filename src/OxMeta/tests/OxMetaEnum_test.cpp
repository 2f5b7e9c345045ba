/*
 * Checks the behaviour of enums declared with OX_SMART_ENUM: their tables, how an entry is
 * selected, what happens to unknown input, comparison, and conversion to and from text. The enums
 * declared first are the shared material, and Sparse matters most because its values differ from
 * its positions, so code that mixes up the two fails. Unknown input is tested both through the
 * false result and through the exception, whose text ConversionText captures. The death tests at
 * the end cover indexes outside the table.
 */
#include "OxMeta/OxMetaEnum.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

namespace MediaBridgeControl
{
    // No values are given, so the entries count 0, 1, 2; the tests rely on 3 being the first
    // number without an entry.
    OX_SMART_ENUM(TranspState, Disconnected, Connected, FatalError);
}

namespace
{
    using MediaBridgeControl::TranspState;

    // Entries named like namespaces the declaration itself relies on.
    OX_SMART_ENUM(CrashKind, Assert, AV, std, RUV);

    // Values that differ from the positions, one of them twice.
    OX_SMART_ENUM(Sparse, High = 9, Low = 1, LowAgain = 1, Zero = 0);

    struct Owner
    {
        // Declared inside a struct to show that the macro also works at class scope.
        OX_SMART_ENUM(St, stInitial, stWaitConnected, stConnected);
    };

    // A smart enum whose index lies outside its table, which the declaration macro never allows.
    class BrokenIndex : public OxMeta::SmartEnum
    {
    public:
        void SetValueIndex(std::size_t) override {}
        // The TranspState table returned below has three entries, so 3 is the first index past its
        // end.
        std::size_t GetValueIndex() const override { return 3; }
        const OxMeta::EnumRawInfo& GetRawInfo() const override { return TranspState::RawInfo(); }
    };

    // Runs fn and returns the text of the conversion exception, so that a test can compare the
    // whole message. A call that does not throw gives the placeholder, which matches no expected
    // message; other exception types pass through.
    std::string ConversionText(const std::function<void()>& fn)
    {
        try
        {
            fn();
        }
        catch (const OxMeta::SmartEnum::ConvertionException& e)
        {
            return Utils::WstringToUtf8(e.Message());
        }
        return "<no exception>";
    }
}  // namespace

TEST(OxMetaEnum, TableHoldsNamesAndValuesInDeclarationOrder)
{
    const OxMeta::EnumRawInfo& info = Sparse::RawInfo();
    ASSERT_EQ(4u, info.m_count);
    const std::vector<std::string> names(info.m_names, info.m_names + info.m_count);
    const std::vector<std::int32_t> values(info.m_values, info.m_values + info.m_count);
    EXPECT_EQ((std::vector<std::string>{"High", "Low", "LowAgain", "Zero"}), names);
    EXPECT_EQ((std::vector<std::int32_t>{9, 1, 1, 0}), values);
    EXPECT_TRUE(info.IsValidIndex(3));
    EXPECT_FALSE(info.IsValidIndex(4));

    EXPECT_EQ((std::vector<std::string>{"Assert", "AV", "std", "RUV"}), OxMeta::SmartEnumValues(CrashKind(CrashKind::RUV)));
    // Compares addresses: the static and the virtual access must lead to the same table, not to
    // equal copies.
    EXPECT_EQ(&TranspState::RawInfo(), &TranspState().GetRawInfo());
}

TEST(OxMetaEnum, ConstructionSelectsEntry)
{
    EXPECT_EQ("Disconnected", TranspState().ToString());
    // Default construction takes the first declared entry, here High with value 9, and not the
    // entry whose value is 0.
    EXPECT_EQ("High", Sparse().ToString());
    EXPECT_EQ(9, Sparse().CastToInt());

    const TranspState byConstant = TranspState::FatalError;
    EXPECT_EQ(2u, byConstant.GetValueIndex());
    EXPECT_EQ("stConnected", Owner::St(2).ToString());
    // The integer is a value and not a position: 0 belongs to Zero, which stands at index 3.
    EXPECT_EQ(3u, Sparse(0).GetValueIndex());
    // Lookup by value: the first entry of two equal values wins.
    EXPECT_EQ("Low", Sparse(1).ToString());
    // The constant LowAgain is just the number 1, so the lookup ends at Low and the second name is
    // lost.
    EXPECT_EQ("Low", Sparse(Sparse::LowAgain).ToString());
}

TEST(OxMetaEnum, FromIntAndFromString)
{
    TranspState state;
    EXPECT_TRUE(state.FromInt(1, true));
    EXPECT_EQ("Connected", state.ToString());
    EXPECT_TRUE(state.FromString("FatalError", false));
    EXPECT_EQ(2, state.CastToInt());

    // Unknown entries without the throwing flag leave the current one.
    EXPECT_FALSE(state.FromInt(3, false));
    EXPECT_FALSE(state.FromInt(-1, false));
    // Matching is exact: other case, surrounding blanks, a mere prefix, a longer name and the
    // empty text must all be refused.
    for (const char* text : {"fatalerror", "FATALERROR", " FatalError", "FatalError ", "Fatal", "FatalErrorX", ""})
    {
        EXPECT_FALSE(state.FromString(text, false)) << text;
    }
    EXPECT_EQ("FatalError", state.ToString());
    EXPECT_EQ(2u, state.GetValueIndex());

    // A name with an embedded NUL is not the name before it.
    EXPECT_FALSE(state.FromString(std::string("Connected\0x", 11), false));
}

TEST(OxMetaEnum, UnknownEntriesThrowWithTypeAndValue)
{
    TranspState state(TranspState::Connected);
    // The type appears under its mangled typeid name, in which each part is preceded by its
    // length: 18 for MediaBridgeControl, 11 for TranspState.
    EXPECT_EQ("Enum (N18MediaBridgeControl11TranspStateE) value 7 is not valid.",
              ConversionText([&] { state.FromInt(7, true); }));
    EXPECT_EQ("Enum (N18MediaBridgeControl11TranspStateE) value -2147483648 is not valid.",
              ConversionText([&] { state.FromInt(INT32_MIN, true); }));
    EXPECT_EQ("Enum (N18MediaBridgeControl11TranspStateE) does not have value of connected",
              ConversionText([&] { state.FromString("connected", true); }));
    // The throwing form must not touch the current entry either.
    EXPECT_EQ("Connected", state.ToString());

    // The dynamic type is named, also through the base.
    Owner::St nested;
    OxMeta::SmartEnum& base = nested;
    EXPECT_EQ("Enum (N12_GLOBAL__N_15Owner2StE) does not have value of ",
              ConversionText([&] { base.FromString("", true); }));

    // Construction from an unknown integer throws instead of falling back to the first entry.
    EXPECT_EQ("Enum (N18MediaBridgeControl11TranspStateE) value 3 is not valid.",
              ConversionText([] { TranspState invalid(3); }));
}

TEST(OxMetaEnum, ComparesByValue)
{
    const Sparse high;
    const Sparse low(Sparse::Low);
    // High stands at index 0 and Low at index 1, so a comparison by position would give the
    // opposite answer.
    EXPECT_TRUE(low < high);
    EXPECT_TRUE(high > low);
    EXPECT_TRUE(low <= Sparse(Sparse::LowAgain));
    EXPECT_TRUE(low >= Sparse(Sparse::LowAgain));
    EXPECT_TRUE(low == Sparse::LowAgain);
    EXPECT_TRUE(Sparse::High != low);
    EXPECT_FALSE(low == high);

    TranspState state;
    state = TranspState::Connected;
    EXPECT_TRUE(state == TranspState::Connected);
    EXPECT_TRUE(state != TranspState(TranspState::FatalError));
}

TEST(OxMetaEnum, TextConversions)
{
    EXPECT_EQ("Connected", LexicalCast<std::string>(TranspState(TranspState::Connected)));
    EXPECT_EQ(L"stWaitConnected", LexicalCast<std::wstring>(Owner::St(Owner::St::stWaitConnected)));
    EXPECT_EQ("std", LexicalCast<std::string>(CrashKind::std));
    EXPECT_EQ(Owner::St::stConnected, LexicalCast<Owner::St::Value>("stConnected"));

    EXPECT_EQ(TranspState::FatalError, LexicalCast<TranspState>(std::string("FatalError")));
    EXPECT_EQ(TranspState::Connected, LexicalCast<TranspState>(std::wstring(L"Connected")));
    // The name is found, so the fallback Zero is not used. The result equals Low because both
    // entries have the value 1.
    EXPECT_EQ(Sparse::Low, LexicalCast<Sparse>("LowAgain", Sparse(Sparse::Zero)));
    for (const char* text : {"connected", " Connected", "Connected ", "Connected x", "", "Conn\xC3\xA9"})
    {
        EXPECT_THROW(LexicalCast<TranspState>(std::string(text)), BadLexicalCast) << text;
        EXPECT_THROW(LexicalCast<TranspState::Value>(std::string(text)), BadLexicalCast) << text;
    }
    EXPECT_THROW(LexicalCast<TranspState>(std::wstring(L"Conn\u00e9cted")), BadLexicalCast);

    std::wostringstream wide;
    wide << TranspState(TranspState::FatalError) << L"/" << Sparse();
    EXPECT_EQ(L"FatalError/High", wide.str());

    std::istringstream in("Connected bogus");
    // Starts as Disconnected, so the first extraction must really change it; the second must set
    // the fail bit and keep Connected.
    TranspState read;
    in >> read;
    EXPECT_EQ(TranspState::Connected, read);
    in >> read;
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(TranspState::Connected, read);
}

TEST(OxMetaEnumDeathTest, IndexOutsideTable)
{
    // The statement runs in a child process, so its end by SIGTERM does not stop the test run. The
    // last argument is a regular expression for the child's error output, hence the escaped
    // brackets and dots.
    EXPECT_EXIT(TranspState().SetValueIndex(3), ::testing::KilledBySignal(SIGTERM), "RawInfo\\(\\)\\.IsValidIndex\\(val\\)");
    EXPECT_EXIT(BrokenIndex().ToString(), ::testing::KilledBySignal(SIGTERM), "info\\.IsValidIndex\\(index\\)");
    EXPECT_EXIT(BrokenIndex().CastToInt(), ::testing::KilledBySignal(SIGTERM), "info\\.IsValidIndex\\(index\\)");
}
