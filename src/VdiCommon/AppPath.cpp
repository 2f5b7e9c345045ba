#include "VdiCommon/AppPath.h"

#include <boost/filesystem/operations.hpp>

#include "RUV/ErrorsSubsystem.h"
#include "VdiCommon/Unx/DynamicLibraryPath.h"

namespace VdiCommon
{
    namespace
    {
        // An address inside this module for the loader's look-up.
        const char c_appPathMarker[] = "VdiCommon::AppPath";

        const std::string& LoaderModulePath()
        {
            static const std::string s_path = Unx::GetDynamicLibraryPath(c_appPathMarker);
            return s_path;
        }
    }  // namespace

    std::string AppPath::CanonicalModulePath(const std::string& loaderPath)
    {
        boost::system::error_code ec;
        const boost::filesystem::path base = boost::filesystem::current_path(ec);
        if (ec)
        {
            return loaderPath;
        }
        const boost::filesystem::path canonical = boost::filesystem::canonical(loaderPath, base, ec);
        if (ec)
        {
            return loaderPath;
        }
        return canonical.string();
    }

    const std::string& AppPath::GetModulePath()
    {
        static const std::string s_path = []() {
            const std::string& path = LoaderModulePath();
            RUV_ASSERT(!path.empty());
            return CanonicalModulePath(path);
        }();
        return s_path;
    }

    char** AppPath::GetArgv()
    {
        // The vector hands out the path's characters as char*, which nothing writes through. The
        // null behind the one element is the end mark that argument vectors carry.
        static char* s_argv[] = {const_cast<char*>(GetModulePath().c_str()), nullptr};
        return s_argv;
    }
}  // namespace VdiCommon
