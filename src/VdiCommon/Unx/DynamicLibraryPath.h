#pragma once

#include <string>

namespace VdiCommon
{
    namespace Unx
    {
        // The file of the loaded module (program or shared library) that holds `address`, as the
        // dynamic loader names it (dladdr): the path the module was loaded by, which may be relative
        // or go through symbolic links. Null asks for the module that holds this function. Empty
        // when the loader knows no module at that address. Any thread.
        std::string GetDynamicLibraryPath(const void* address);
    }  // namespace Unx
}  // namespace VdiCommon
