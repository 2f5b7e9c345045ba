/*
 * Derives a child's environment from a copy of the process's own, so the changed library path
 * never reaches the running process.
 */
#include "PelionVdi/Common/EnvVarUtils.h"

#include <string>

#include "OxLogV2/Log.h"
#include "Utils/Environment.h"

namespace PelionVdi
{
    namespace Common
    {
        namespace EnvVarUtils
        {
            QProcessEnvironment GetPreparedEnv(const OxLogV2::Log& log, const boost::filesystem::path& launchPath)
            {
                static const char* const c_libPathVar = "LD_LIBRARY_PATH";
                QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
                // Must precede the reassignment, which replaces the old value; an unset variable
                // logs as ''.
                log.Add(OxLogV2::g_info, L"'{}' was '{}'", c_libPathVar, env.value(c_libPathVar).toStdWString());
                // For launchPath /opt/x/app, "/a" becomes "/a:/opt/x".
                env = Utils::UpdateEnvByLaunchPath(c_libPathVar, {launchPath}, env);
                log.Add(OxLogV2::g_info, L"'{}' is {}", c_libPathVar, env.value(c_libPathVar).toStdWString());
                return env;
            }
        }  // namespace EnvVarUtils
    }  // namespace Common
}  // namespace PelionVdi
