#pragma once

// Names and values of the enumerations that Qt's meta-object system describes (Q_ENUM, Q_FLAG).

#include <string>

#include <QMetaEnum>

namespace Utils
{
    class QtEnumResolverImpl
    {
    public:
        // The key of value, or null when no key has it.
        static const char* Resolve(const QMetaEnum& meta, int value);
        // The value of the key (exact, case-sensitive); false and -1 when no key matches.
        // A null key is a hard assertion.
        static bool Resolve(const QMetaEnum& meta, const char* inValue, int& value);
        // The keys whose values share a bit with value, joined with " | "; keys of value 0 never
        // appear.
        static std::string ResolveSet(const QMetaEnum& meta, int value);
    };
}  // namespace Utils
