#pragma once

// The environment of a child process that this system starts (the media host from the plug-in,
// the JS media engine from the media host): the starting process's own environment, with the
// library search path also naming the directory of the executable to be started, so that the
// child finds the libraries that lie next to it.

#include <boost/filesystem/path.hpp>

#include <QProcessEnvironment>

namespace OxLogV2
{
    class Log;
}

namespace PelionVdi
{
    namespace Common
    {
        namespace EnvVarUtils
        {
            // The process environment (read now) with the directory of launchPath (of its canonical
            // form when there is one) appended to a set, non-empty LD_LIBRARY_PATH that does not
            // list it yet; an unset or empty LD_LIBRARY_PATH stays as it is, and no empty element is
            // ever added. Writes the Info records "'LD_LIBRARY_PATH' was '<before>'" and
            // "'LD_LIBRARY_PATH' is <after>" on log. Any thread, as long as no thread changes the
            // process environment meanwhile.
            QProcessEnvironment GetPreparedEnv(const OxLogV2::Log& log, const boost::filesystem::path& launchPath);
        }  // namespace EnvVarUtils
    }  // namespace Common
}  // namespace PelionVdi
