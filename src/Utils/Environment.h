#pragma once

// The process environment as wide text, and the environment of a child process whose library
// search path must also name the child's own directory.
//
// Narrow environment texts are read in the locale's 8-bit encoding. The functions read the
// process environment without a lock: they must not run while another thread changes it.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include <QProcessEnvironment>

namespace Utils
{
    // Name and value; the value is empty when the variable is not set (or the name is empty or
    // holds "=", which no variable's name can).
    using EnvVariable = std::pair<std::wstring, std::wstring>;
    using EnvMap = std::map<std::wstring, std::wstring>;

    EnvVariable GetEnv(const std::string& name);
    EnvVariable GetEnv(const std::wstring& name);
    // The whole environment; of entries with the same name the last one wins.
    EnvMap GetEnv();

    // One "name=value" line per variable: with raw, every entry of the environment block as it
    // stands, in block order; otherwise the parsed variables in name order.
    std::wstring GetEnvDump(bool raw);

    // A copy of env in which the path-list variable `name` (UTF-8, items separated by ":") also
    // names the parent directories of `files` (made canonical where possible). New directories
    // follow the existing items in sorted order; a directory already named, spelled the same, is
    // not added again; a file without a parent directory adds nothing. A variable that is unset
    // or empty in env, or a name that is empty or holds "=", leaves env alone.
    QProcessEnvironment UpdateEnvByLaunchPath(const std::string& name,
                                              const std::vector<boost::filesystem::path>& files,
                                              const QProcessEnvironment& env);
}  // namespace Utils
