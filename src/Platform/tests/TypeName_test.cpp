/*
 * Checks that encoded type names become readable ones and that enum names can be built in the same
 * encoding. The table mixes fixed strings with real typeid names, so both must follow the Itanium
 * C++ ABI. The last test joins the two directions by formatting a name it has just built.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "Platform/PlatformTypeName.h"

namespace Outer
{
    namespace Inner
    {
        struct Thing
        {
        };
        template <class T>
        struct Box
        {
        };
    }  // namespace Inner
}  // namespace Outer

TEST(FormatTypeidName, Table)
{
    struct Case
    {
        std::string input;
        const char* expected;
    };
    // Template arguments are dropped, so Box<int> gives "Outer::Inner::Box", and a leading P
    // becomes a star at the end.
    const Case cases[] = {
        {"i", "int"},
        {"b", "bool"},
        {"Pi", "int*"},
        {typeid(std::string).name(), "std::string"},
        {"N5iCore9MsgObjectE", "iCore::MsgObject"},
        {"PN5iCore9MsgObjectE", "iCore::MsgObject*"},
        {"PN5iCore9MsgTimerTIiEE", "iCore::MsgTimerT*"},
        {"N12_GLOBAL__N_14ImplE", "_GLOBAL__N_1::Impl"},
        {"St9exception", "St9exception"},
        {"9ByteArray", "ByteArray"},
        {"N5Utils20ByteE", "Utils::Byte"},  // length beyond the rest: the rest
        {"", ""},
        {typeid(Outer::Inner::Thing).name(), "Outer::Inner::Thing"},
        {typeid(Outer::Inner::Box<int>).name(), "Outer::Inner::Box"},
        {typeid(Outer::Inner::Thing*).name(), "Outer::Inner::Thing*"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Platform::FormatTypeidName(c.input.c_str()), c.expected);
    }
    EXPECT_EQ(Platform::FormatTypeidName(nullptr), "");
}

TEST(MakeEnumTypeid, BuildsTheEncodedName)
{
    EXPECT_EQ(Platform::MakeEnumTypeid("Ns::Inner", "Kind"), "N2Ns5Inner4KindE");
    // Each part is its length followed by its text, between N and E. An empty scope adds no part,
    // which leaves only "4Kind" inside.
    EXPECT_EQ(Platform::MakeEnumTypeid("", "Kind"), "N4KindE");
    const std::string made = Platform::MakeEnumTypeid("Outer::Inner", "Thing");
    EXPECT_EQ(made, typeid(Outer::Inner::Thing).name());
    EXPECT_EQ(Platform::FormatTypeidName(made.c_str()), "Outer::Inner::Thing");
}
