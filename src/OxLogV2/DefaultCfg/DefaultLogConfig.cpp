/*
 * Gives the log its two starting directions, a CSV file in the temporary folder and a store in
 * memory, and later drops the first and deletes its file. DefaultLogConfig and
 * DeleteDefaultTmpFile meet only through the direction's name, so both must use the same constant.
 * Debug mode takes another path: a provider is kept in an atomic pointer, and a callback
 * registered during static initialization passes its answer to the log.
 */
#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/make_shared.hpp>

#include <QDir>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogBenchV2.h"
#include "OxLogV2/LogFormatters.h"
#include "OxLogV2/LogRoot.h"
#include "OxLogV2/LogTracer.h"
#include "OxLogV2/Output/LogFileOutputV2.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/DelayInit.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

namespace OxLogV2
{
    namespace
    {
        const char* const c_tmpFileDir = "tmp-file";
        const char* const c_memStoreDir = "mem-store";

        std::atomic<DebugModeProvider> g_debugModeProvider{nullptr};

        void CopyDebugMode()
        {
            // Loaded once, so the null test and the call below use the same pointer even if
            // another thread stores a new one in between.
            const DebugModeProvider provider = g_debugModeProvider.load();
            if (provider != nullptr)
            {
                Instance().SetDebugMode(provider());
            }
        }

        struct DebugModeInit
        {
            // Only registers the callback; the provider is read when the host runs it, so one
            // stored later has no effect on that run.
            DebugModeInit() { Utils::DelayInitHost::Inst().Register(&CopyDebugMode, 0); }
        } g_debugModeInit;
    }  // namespace

    void DefaultLogConfig(LogRoot& root)
    {
        root.ChangeDirections([](LogDirections& dirs) {
            // Logging is never a reason to end the process (the plug-in lives in another
            // program's): without a temporary file the early records stay in the memory store
            // alone, and one line on standard error says why.
            FileOutputRes res;
            std::string failure;
            const QString tempDir = QDir::tempPath();
            if (tempDir.isEmpty())
            {
                failure = "the temporary folder cannot be found";
            }
            else
            {
                try
                {
                    res = CreateStartLogFileOutput(tempDir.toStdWString());
                }
                catch (const RUV::BaseException& e)
                {
                    failure = Utils::WstringToUtf8(e.Message());
                }
                catch (const std::exception& e)
                {
                    failure = e.what();
                }
            }
            // A null device covers both an empty temporary path and a caught exception, since res
            // then keeps its default value.
            if (res.m_device)
            {
                dirs.Add(c_tmpFileDir, CreateCsvFormatter(), res.m_device);
            }
            else
            {
                std::fprintf(stderr, "No temporary log file (%s); early log records are kept in memory only\n",
                             failure.c_str());
                std::fflush(stderr);
            }
            dirs.Add(c_memStoreDir, boost::make_shared<FormatterCollector>(), boost::make_shared<DevNull>());
        });
    }

    void DeleteDefaultTmpFile()
    {
        // Filled inside the lambda but used after it, so the file is removed only once its
        // direction has been taken out.
        boost::filesystem::path fileName;
        Instance().ChangeDirections([&fileName](LogDirections& dirs) {
            const LogDirections::Direction* dir = dirs.Find(c_tmpFileDir);
            if (dir == nullptr)
            {
                return;
            }
            const LogFileOutputBase* output = dynamic_cast<const LogFileOutputBase*>(dir->m_output.get());
            if (output == nullptr)
            {
                Tracer::Trace(RUV_LOCATION, false, RootNode(), g_warning, "cast error");
                return;
            }
            // Copy the name before Remove, because dir and output belong to the direction being
            // removed.
            fileName = output->FileName();
            dirs.Remove(c_tmpFileDir);
        });
        if (!fileName.empty())
        {
            Utils::RemoveFile(fileName);
        }
    }

    int RemoveOrphanedTmpFiles()
    {
        // The folder QDir::tempPath names, found without Qt: this also runs while the process ends.
        const char* const tmpDir = std::getenv("TMPDIR");
        // The null test must come before the dereference; an unset TMPDIR and an empty one both
        // give "/tmp".
        return RemoveOrphanedStartLogFiles(std::string(tmpDir != nullptr && *tmpDir != '\0' ? tmpDir : "/tmp"));
    }

    void SetDebugModeProvider(DebugModeProvider provider)
    {
        g_debugModeProvider.store(provider);
    }
}  // namespace OxLogV2
