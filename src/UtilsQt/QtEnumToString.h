#pragma once

#include <string>

#include <QMetaEnum>

#include "Utils/QtEnumResolver.h"

namespace UtilsQt
{
    // The key of value in the Qt enumeration T (declared with Q_ENUM: the enumerator named after
    // the type in its class's meta-object, such as "SocketError" of QAbstractSocket); empty when no
    // key has the value.
    template <class T>
    std::string QtEnumToString(T value)
    {
        const QMetaEnum meta = QMetaEnum::fromType<T>();
        const char* key = Utils::QtEnumResolverImpl::Resolve(meta, static_cast<int>(value));
        return key != nullptr ? std::string(key) : std::string();
    }
}  // namespace UtilsQt
