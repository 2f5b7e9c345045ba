#pragma once

// A value told apart by a tag type: two tagged values over the same value type but different tags
// are different types, so an identifier of one kind cannot be passed where another is expected.
//
//     struct UserIdTag;
//     using UserId = DiagEntries::TaggedValue<UserIdTag, std::string>;
//     UserId id(std::string("id"));
//     id.Get();   // "id"

#include <string>
#include <utility>

namespace DiagEntries
{
    template <class TTag, class TValue>
    class TaggedValue
    {
    public:
        using Value = TValue;

        explicit TaggedValue(TValue value) : m_value(std::move(value)) {}

        const TValue& Get() const { return m_value; }

        bool operator==(const TaggedValue& other) const { return m_value == other.m_value; }
        bool operator!=(const TaggedValue& other) const { return !(*this == other); }

    private:
        TValue m_value;
    };

    // The check of the entry "TaggedValueTest" over a tagged text type: construction, copies (one
    // destroyed at once) and a copy assignment keep the values they should. True when all hold.
    template <class TTagged>
    bool CheckTaggedText()
    {
        const TTagged first(typename TTagged::Value("id"));
        {
            const TTagged dropped(first);
            if (!(dropped.Get() == "id"))
            {
                return false;
            }
        }
        const TTagged second(first);
        TTagged third(first);
        third = TTagged(typename TTagged::Value("blah"));
        return first.Get() == "id" && second.Get() == "id" && third.Get() == "blah";
    }
}  // namespace DiagEntries
