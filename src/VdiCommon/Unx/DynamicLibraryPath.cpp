/*
 * Asks the dynamic loader which loaded module covers an address; a constant of this module stands
 * in for a null one.
 */
#include "VdiCommon/Unx/DynamicLibraryPath.h"

#include <dlfcn.h>

namespace VdiCommon
{
    namespace Unx
    {
        namespace
        {
            // An address inside this module.
            const char c_moduleMarker[] = "VdiCommon::Unx module marker";
        }  // namespace

        std::string GetDynamicLibraryPath(const void* address)
        {
            Dl_info info{};
            // dladdr signals failure with 0, and a std::string must not be built from a null name.
            if (::dladdr(address != nullptr ? address : c_moduleMarker, &info) == 0 || info.dli_fname == nullptr)
            {
                return std::string();
            }
            return info.dli_fname;
        }
    }  // namespace Unx
}  // namespace VdiCommon
