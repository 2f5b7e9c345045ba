#pragma once

// The process-wide resources router: resolves a relative resource name ("brand.ini") against an
// ordered list of roots, Qt resource roots (":/brand") or file-system folders, and answers the
// first candidate that exists and passes a filter.
//
// Initialize and Instance may be called from any thread (they lock); the router itself is used
// from one thread at a time (the start-up thread).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/filesystem/path.hpp>

#include <QString>

#include "Utils/FileSystem.h"

namespace OxLogV2
{
    class Log;
    class Tag;
}  // namespace OxLogV2

namespace AppUtils
{
    class ResourcesRouter : private boost::noncopyable
    {
    public:
        enum PathFilter
        {
            Resource = 1,    // texts beginning with ":/"
            FileSystem = 2,  // everything else
            Any = 3,
        };

        // Makes the process-wide router; again with an equal list does nothing; with another list
        // it is the hard assertion "0 && \"Second initialization of ResourcesRouter with different
        // path set\"".
        static void Initialize(const std::vector<Utils::Path>& paths);
        // Hard assertion "g_resourceRouterPtr" before Initialize.
        static ResourcesRouter& Instance();

        explicit ResourcesRouter(const std::vector<Utils::Path>& paths);
        ~ResourcesRouter();

        // A relative path: the first root joined with it that passes the filter and exists, or
        // empty. An absolute path: itself when it passes the filter (existing or not), else empty.
        // Logs one "Access" record (a warning when the answer does not exist).
        QString GetPath(const boost::filesystem::path& path, PathFilter filter);

        // Takes the node and writes the records kept so far to it, in order.
        void SetLog(std::unique_ptr<OxLogV2::Log> log);
        // Writes to the node, or keeps the record until SetLog. The tag must outlive the router.
        void Log(const std::wstring& text, const OxLogV2::Tag& tag);

        const std::vector<Utils::Path>& Paths() const { return m_paths; }

    private:
        std::unique_ptr<OxLogV2::Log> m_log;
        std::vector<std::pair<std::wstring, const OxLogV2::Tag*>> m_pending;
        std::vector<Utils::Path> m_paths;
    };

    // The router's record tag "Access" (level User).
    const OxLogV2::Tag& ResourcesRouterTag();
}  // namespace AppUtils
