#pragma once

// Environment functions of the loader shim. The shim carries no code of the other deliverables, so
// these stand on the standard library alone. Every failure is a std::runtime_error with a text for
// the shim's log. None of them takes a lock: the process environment is changed unguarded, so the
// caller serialises them.

#include <functional>
#include <string>
#include <vector>

namespace Utils
{
    // The versioned inner namespace keeps these names apart from any function of the same name in
    // the utility library that a test program links beside them.
    inline namespace ShimV1
    {
        // Receives one text for the log; an empty callback logs nothing.
        using LogCallback = std::function<void(const std::string&)>;

        // The items with the separator between each two; empty for no items.
        std::string Join(const std::vector<std::string>& items, const std::string& separator);

        // The variable's value; empty when it is unset (logged only when it is set, also to an empty
        // value).
        std::string GetEnvVar(const LogCallback& log, const std::string& name);

        // `current` extended by `paths`, colon-separated, in list order and without any check for
        // duplicates. Never adds an empty element (an empty element of a search path means the
        // current folder): an empty or unset value gives the paths alone ("/x:/y"); a value that
        // ends with a colon keeps its empty last element after the paths ("/a:" gives "/a:/x:/y:");
        // any other value gets ":" and the paths ("/a" gives "/a:/x:/y"). A path that is empty or
        // holds a colon cannot be one element of such a list: it is left out, with a log line. An
        // empty list is a runtime error.
        std::string AppendPathsSeparatedByColons(const LogCallback& log, const std::string& current,
                                                 const std::vector<std::string>& paths);

        // Sets the variable, overwriting it; a runtime error when the system refuses.
        void SetEnvVar(const LogCallback& log, const std::string& name, const std::string& value);
    }  // namespace ShimV1
}  // namespace Utils
