/*
 * Resolves a relative name against an ordered list of roots and answers with the first existing
 * candidate that the filter lets through, behind one process-wide instance. Initialize must run
 * before Instance; the mutex covers making and fetching that instance, not the calls made on it
 * afterwards. Each lookup logs its outcome, and records made before SetLog supplies a node wait in
 * m_pending and are replayed from there.
 */
#include "AppUtils/ResourcesRouter.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include "OxLogV2/Log.h"
#include "RUV/ErrorsSubsystem.h"

namespace AppUtils
{
    namespace
    {
        std::unique_ptr<ResourcesRouter> g_resourceRouterPtr;
        QMutex g_resourceRouterMutex;
        // Namespace scope gives the tag the long life that the pointers kept in m_pending rely on.
        const OxLogV2::Tag g_tag("Access", OxLogV2::KnownLogLevel::User);

        // Order counts, because the first matching root wins a lookup: {a, b} and {b, a} are
        // different lists. Texts are compared, so two spellings of one folder differ as well.
        bool SamePaths(const std::vector<Utils::Path>& a, const std::vector<Utils::Path>& b)
        {
            if (a.size() != b.size())
            {
                return false;
            }
            for (std::size_t i = 0; i < a.size(); ++i)
            {
                if (a[i].Text() != b[i].Text())
                {
                    return false;
                }
            }
            return true;
        }

        // The filter is a bit set: Any (3) has both bits and accepts either kind, while 0 would
        // accept nothing.
        bool Passes(const Utils::Path& candidate, ResourcesRouter::PathFilter filter)
        {
            const bool resource = candidate.IsResource();
            return ((filter & ResourcesRouter::FileSystem) != 0 && !resource) ||
                   ((filter & ResourcesRouter::Resource) != 0 && resource);
        }
    }  // namespace

    const OxLogV2::Tag& ResourcesRouterTag()
    {
        return g_tag;
    }

    void ResourcesRouter::Initialize(const std::vector<Utils::Path>& paths)
    {
        QMutexLocker lock(&g_resourceRouterMutex);
        if (!g_resourceRouterPtr)
        {
            g_resourceRouterPtr = std::make_unique<ResourcesRouter>(paths);
            return;
        }
        if (!SamePaths(g_resourceRouterPtr->m_paths, paths))
        {
            RUV_ASSERT(0 && "Second initialization of ResourcesRouter with different path set");
        }
    }

    ResourcesRouter& ResourcesRouter::Instance()
    {
        QMutexLocker lock(&g_resourceRouterMutex);
        RUV_ASSERT(g_resourceRouterPtr);
        return *g_resourceRouterPtr;
    }

    ResourcesRouter::ResourcesRouter(const std::vector<Utils::Path>& paths) : m_paths(paths)
    {
        std::wstring text = L"ResourcesRouter paths: \n";
        for (const Utils::Path& path : m_paths)
        {
            text += L"   " + Utils::PathToWstring(path.GetPath()) + L"\n";
        }
        // m_log is still null here, so this record always goes to m_pending first.
        Log(text, g_tag);
    }

    // Defined here because the header only forward-declares OxLogV2::Log, and unique_ptr needs the
    // complete type to delete it.
    ResourcesRouter::~ResourcesRouter() = default;

    QString ResourcesRouter::GetPath(const boost::filesystem::path& path, PathFilter filter)
    {
        const Utils::Path asked(path);
        QString result;
        if (QFileInfo(asked.Text()).isRelative())
        {
            for (const Utils::Path& root : m_paths)
            {
                const Utils::Path candidate(QDir(root.Text()).filePath(asked.Text()));
                // With roots ":/brand" and "/opt/app", "brand.ini" under FileSystem skips
                // ":/brand/brand.ini" without a disk check and then tries "/opt/app/brand.ini".
                if (Passes(candidate, filter) && QFileInfo::exists(candidate.Text()))
                {
                    result = candidate.Text();
                    break;
                }
            }
        }
        else if (Passes(asked, filter))
        {
            result = asked.Text();
        }

        // Checked again because an absolute path is accepted above without an existence test; a
        // missing one is still returned, but logged as a warning.
        const bool found = !result.isEmpty() && QFileInfo::exists(result);
        std::wstring text = L"GetPath \"" + asked.Text().toStdWString() + L"\"";
        text += found ? L" -> \"" + result.toStdWString() + L"\"" : std::wstring(L" NOT FOUND");
        text += L", search filter " + std::to_wstring(static_cast<int>(filter));
        Log(text, found ? g_tag : OxLogV2::g_warning);
        return result;
    }

    void ResourcesRouter::SetLog(std::unique_ptr<OxLogV2::Log> log)
    {
        m_log = std::move(log);
        // A null node leaves the queue untouched, and Log goes on queueing.
        if (!m_log)
        {
            return;
        }
        for (const auto& record : m_pending)
        {
            m_log->Add(*record.second, record.first.c_str());
        }
        m_pending.clear();
    }

    void ResourcesRouter::Log(const std::wstring& text, const OxLogV2::Tag& tag)
    {
        if (m_log)
        {
            m_log->Add(tag, text.c_str());
        }
        else
        {
            // The text is copied but the tag is kept by address, hence the lifetime rule for tags.
            m_pending.emplace_back(text, &tag);
        }
    }
}  // namespace AppUtils
