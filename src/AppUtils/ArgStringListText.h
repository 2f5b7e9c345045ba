#pragma once

// The text form of an argument list, for carrying it as bytes: UTF-8 JSON text of one object with
// one member per argument, named "arg" and the zero-based position ("arg0", "arg1", ...), in
// position order, written indented with one member per line.
//
// Plain functions of their input; any thread.

#include "Utils/ArgStringList.h"
#include "Utils/ByteArray.h"

namespace AppUtils
{
    // Each argument converted from the locale encoding.
    Utils::ByteArray SerializeArgs(const Utils::ArgStringList& args);

    // The reverse of SerializeArgs. No bytes give an empty list without parsing; valid JSON that is
    // not an object, or lacks "arg0", gives an empty list; reading stops at the first missing
    // position. Text that is not JSON throws Utils::JsonNode::Error ("JSON format is incorrect: ").
    Utils::ArgStringList ArgsFromBytes(const Utils::ByteArray& bytes);
}  // namespace AppUtils
