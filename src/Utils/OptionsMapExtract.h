#pragma once

#include <string>

#include <boost/optional.hpp>

#include "Utils/OptionsMap.h"

namespace Utils
{
    // The value of `key` converted by LexicalCast; no value when the key is absent. A value that does
    // not convert gives no value too, or, with `assertOnError`, a hard assertion naming the key and
    // the conversion error (for options the program itself requires to be well-formed).
    // Defined for int and bool.
    template <class T>
    boost::optional<T> Extract(const OptionsMap& opts, const std::string& key, bool assertOnError);
}  // namespace Utils
