/*
 * Pins the Qt helpers: number and size formatting, conversions between QString and byte or wide
 * text, file loading, child listings and the lookup of enumeration keys. Most tests compare a
 * result with a literal, and the tables carry the limits at which the output changes form.
 * Recoverable failures are reported through the return value, while misuse ends the process and is
 * therefore checked in a child process.
 */
#include <csignal>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include <QFile>
#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include "Utils/QtEnumResolver.h"
#include "Utils/QtHelpers.h"
#include "TestSupport/ScratchDir.h"

namespace
{
    namespace fs = boost::filesystem;

    // Groups of three are counted from the right over the whole text, the minus sign included. So
    // -100, with four characters, becomes -'100, while -1000 becomes -1'000.
    TEST(QtHelpersTest, NumberFormat)
    {
        const struct
        {
            long number;
            const char* expected;
        } cases[] = {
            {0, "0"},          {999, "999"},          {1000, "1'000"},     {1234567, "1'234'567"},
            {-100, "-'100"},   {-1000, "-1'000"},     {-123456, "-'123'456"},
            {9223372036854775807L, "9'223'372'036'854'775'807"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(QString(c.expected), Utils::NumberFormat(c.number)) << c.number;
    }

    // The prefix is chosen before rounding: 1048575 is still below 1024 * 1024, so it stays with
    // K, and 1023.999 then rounds to 1024.0K. Counts below the base get neither decimals nor a
    // prefix. P is the largest prefix, so 2^60 gives 1024.0P and no further step.
    TEST(QtHelpersTest, PrefixFormat)
    {
        const struct
        {
            long count;
            int base;
            int decimals;
            const char* format;
            const char* expected;
        } cases[] = {
            {512, 1024, 1, "%1%2", "512"},
            {1023, 1024, 1, "%1%2", "1023"},
            {1024, 1024, 1, "%1%2", "1.0K"},
            {1536, 1024, 1, "%1%2", "1.5K"},
            {1048575, 1024, 1, "%1%2", "1024.0K"},
            {1048576, 1024, 1, "%1%2", "1.0M"},
            {1L << 60, 1024, 1, "%1%2", "1024.0P"},
            {-5, 1024, 1, "%1%2", "-5"},
            {123456, 1000, 2, "%1 %2B/s", "123.46 KB/s"},
            {999, 1000, 2, "%1 %2B/s", "999 B/s"},
            {9223372036854775807L, 1000, 2, "%1%2", "9223.37P"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(QString(c.expected), Utils::PrefixFormat(c.count, c.base, c.decimals, c.format))
                << c.count;
    }

    TEST(QtHelpersTest, TextConversions)
    {
        const QString cyrillicA(QChar(0x0410));
        // The flag selects the console encoding: the same letter is C0 in Windows-1251 and 80 for
        // the console.
        EXPECT_EQ(std::string("\xC0"), Utils::QStringToString(cyrillicA, false));
        EXPECT_EQ(std::string("\x80"), Utils::QStringToString(cyrillicA, true));
        // я (255 in Windows-1251) and Ё (168) for the console.
        EXPECT_EQ(std::string("\xEF\xA8"), Utils::QStringToString(QString::fromUtf8("яЁ"), true));
        EXPECT_EQ(std::string("plain"), Utils::QStringToString("plain", true));

        std::ostringstream out;
        // The stream operator writes the same byte as the conversion without the console flag.
        out << cyrillicA;
        EXPECT_EQ("\xC0", out.str());

        // U+1F600 stays two UTF-16 code units.
        EXPECT_EQ((std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00)}),
                  Utils::QStringToWString(QString::fromUtf8("a\xF0\x9F\x98\x80")));
        EXPECT_EQ(QString::fromUtf8("ж\xF0\x9F\x98\x80"), Utils::StringToQString("ж\xF0\x9F\x98\x80"));
        // The explicit length keeps the zero byte; a conversion that stopped at it would give a
        // size of 1.
        EXPECT_EQ(3, Utils::StringToQString(std::string("a\0b", 3)).size());
    }

    TEST(QtHelpersTest, QtLoadFile)
    {
        const TestSupport::ScratchDir scratch("qtload");
        const fs::path path = scratch.Path() / "data";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is loaded. The length of 5 carries the zero byte along.
        fs::ofstream(path, std::ios::binary) << std::string("da\0ta", 5);

        // Old content shows that a failed load leaves the target alone and that a successful one
        // replaces it. A directory counts as unreadable, just like a missing file.
        QByteArray data("old");
        for (const fs::path& unreadable : {path / "missing", scratch.Path()})
        {
            EXPECT_FALSE(Utils::QtLoadFile(QString::fromStdString(unreadable.string()), data))
                << unreadable;
            EXPECT_EQ(QByteArray("old"), data);
        }
        EXPECT_TRUE(Utils::QtLoadFile(QString::fromStdString(path.string()), data));
        EXPECT_EQ(QByteArray("da\0ta", 5), data);
    }

    // Has just the one member that JsonToQArray needs from its argument. The longer text for
    // format 1 proves that the format is handed through.
    struct FakeJson
    {
        std::wstring ToString(int format) const { return format == 1 ? L"{\"k\": \"ж\"}" : L"{}"; }
    };

    TEST(QtHelpersTest, JsonToQArrayGivesUtf8)
    {
        EXPECT_EQ(QByteArray("{\"k\": \"\xD0\xB6\"}"), Utils::JsonToQArray(FakeJson(), 1));
    }

    TEST(QtHelpersTest, ParentListChildren)
    {
        QObject parent;
        EXPECT_EQ(QString("no children"), Utils::ParentListChildren(parent, true));
        EXPECT_EQ(QString(), Utils::ParentListChildren(parent, false));

        // The parent owns both objects and deletes them when it goes out of scope. The listing
        // numbers them in the order of their creation and shows their class names.
        new QObject(&parent);
        new QTimer(&parent);
        EXPECT_EQ(QString("2 children"), Utils::ParentListChildren(parent, true));
        EXPECT_EQ(QString("0: QObject\n1: QTimer"), Utils::ParentListChildren(parent, false));
    }

    TEST(QtHelpersDeathTest, WStringToQStringIsUnavailable)
    {
        EXPECT_EXIT(Utils::WStringToQString(L"x"), testing::KilledBySignal(SIGTERM), "Unimplemented!");
    }

    TEST(QtEnumResolverTest, ResolvesKeysValuesAndFlagSets)
    {
        using Utils::QtEnumResolverImpl;
        const QMetaEnum orientation = QMetaEnum::fromType<Qt::Orientation>();
        EXPECT_STREQ("Vertical", QtEnumResolverImpl::Resolve(orientation, Qt::Vertical));
        // No key has the value 4, and the answer is a null pointer, not empty text.
        EXPECT_EQ(nullptr, QtEnumResolverImpl::Resolve(orientation, 4));

        int value = 0;
        EXPECT_TRUE(QtEnumResolverImpl::Resolve(orientation, "Horizontal", value));
        EXPECT_EQ(Qt::Horizontal, value);
        // Keys must match exactly, in case and without extra blanks. The value is set to 0 before
        // each call, so the -1 afterwards must have been written by the failed lookup.
        for (const char* key : {"horizontal", "Horizontal ", ""})
        {
            value = 0;
            EXPECT_FALSE(QtEnumResolverImpl::Resolve(orientation, key, value)) << key;
            EXPECT_EQ(-1, value) << key;
        }
        value = 0;
        // A default-constructed QMetaEnum has no keys, so this is an ordinary failed lookup.
        EXPECT_FALSE(QtEnumResolverImpl::Resolve(QMetaEnum(), "Horizontal", value));
        EXPECT_EQ(-1, value);

        // 3 is Horizontal (1) with Vertical (2). A key is listed as soon as it shares a bit with
        // the value; 4 shares none, which gives empty text.
        EXPECT_EQ("Horizontal | Vertical", QtEnumResolverImpl::ResolveSet(orientation, 3));
        EXPECT_EQ("", QtEnumResolverImpl::ResolveSet(orientation, 4));

        // NoModifier (0) never shows; the mask shares bits with every modifier.
        const QMetaEnum modifiers = QMetaEnum::fromType<Qt::KeyboardModifiers>();
        EXPECT_EQ("ShiftModifier | AltModifier | KeyboardModifierMask",
                  QtEnumResolverImpl::ResolveSet(modifiers, int(Qt::ShiftModifier | Qt::AltModifier)));
        EXPECT_EQ("", QtEnumResolverImpl::ResolveSet(modifiers, 0));
    }

    // A null key is misuse and ends the process, unlike the empty key, which just is not found.
    TEST(QtEnumResolverDeathTest, NullKeyIsAHardAssertion)
    {
        int value = 0;
        EXPECT_EXIT(Utils::QtEnumResolverImpl::Resolve(QMetaEnum::fromType<Qt::Orientation>(), nullptr, value),
                    testing::KilledBySignal(SIGTERM), "inValue != 0");
    }
}  // namespace
