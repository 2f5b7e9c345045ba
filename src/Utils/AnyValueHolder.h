#pragma once

// A copyable holder of one value of any type, or of nothing. Copies share one immutable value
// part, so copying is cheap and a holder may be handed to any thread; the value itself is never
// changed after construction.
//     Utils::AnyValueHolder result(std::string("Boom!"));
//     result.Equal(std::string("Boom!"));     // true
//     result.As<std::string>();               // "Boom!"
//     result.As<int>();                       // RUV::Exception "AnyValueHolder can't cast ..."
// Cross-thread hosts (CrossThreadRef.h) keep one as the value they were destroyed with.

#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    class AnyValueHolder
    {
    public:
        // The shared, type-erased value.
        class IValue
        {
        public:
            virtual ~IValue() = default;
            virtual const std::type_info& TypeName() const = 0;
            // Whether both parts hold equal values. The other part must hold the same type
            // (hard assertion "p != 0"). A type without operator== compares equal only to the very
            // same part.
            virtual bool Compare(const IValue& other) const = 0;
        };

        template <class TVal>
        class Value : public IValue
        {
        public:
            explicit Value(const TVal& value) : m_value(value) {}

            const std::type_info& TypeName() const override { return typeid(TVal); }

            bool Compare(const IValue& other) const override
            {
                const auto* p = dynamic_cast<const Value*>(&other);
                RUV_ASSERT(p != 0);
                if constexpr (IsEqualityComparable<TVal>::value)
                {
                    return static_cast<bool>(m_value == p->m_value);
                }
                else
                {
                    return p == this;
                }
            }

            const TVal& Get() const { return m_value; }

        private:
            const TVal m_value;
        };

        // Empty.
        AnyValueHolder() = default;

        // Holds a copy of value; an array is held as the pointer it decays to.
        template <class TVal, class = std::enable_if_t<!std::is_same<std::decay_t<TVal>, AnyValueHolder>::value>>
        explicit AnyValueHolder(const TVal& value) : m_value(new Value<std::decay_t<const TVal>>(value))
        {
        }

        bool Empty() const { return !m_value; }

        // The run-time type-information name of the held value's type. An empty holder is a hard
        // assertion ("!Empty()").
        const char* TypeName() const
        {
            RUV_ASSERT(!Empty());
            return m_value->TypeName().name();
        }

        // The held value. An empty holder is a hard assertion ("!Empty()"); a value of another type
        // raises RUV::Exception "AnyValueHolder can't cast '<held type>' to '<TVal>'".
        template <class TVal>
        const TVal& As() const
        {
            RUV_ASSERT(!Empty());
            const auto* p = dynamic_cast<const Value<TVal>*>(m_value.get());
            if (p == nullptr)
            {
                ThrowBadCast(m_value->TypeName(), typeid(TVal));
            }
            return p->Get();
        }

        // False for an empty holder and for a value of another type; otherwise value equality.
        template <class TVal>
        bool Equal(const TVal& value) const
        {
            using TDecayed = std::decay_t<const TVal>;
            if (Empty() || m_value->TypeName() != typeid(TDecayed))
            {
                return false;
            }
            return m_value->Compare(Value<TDecayed>(value));
        }

    private:
        template <class T, class = void>
        struct IsEqualityComparable : std::false_type
        {
        };
        template <class T>
        struct IsEqualityComparable<T, std::void_t<decltype(std::declval<const T&>() == std::declval<const T&>())>>
            : std::true_type
        {
        };

        [[noreturn]] static void ThrowBadCast(const std::type_info& held, const std::type_info& wanted);

        boost::shared_ptr<const IValue> m_value;
    };
}  // namespace Utils
