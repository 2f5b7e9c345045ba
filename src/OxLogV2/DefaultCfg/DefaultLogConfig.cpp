#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"

#include <atomic>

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

namespace OxLogV2
{
    namespace
    {
        const char* const c_tmpFileDir = "tmp-file";
        const char* const c_memStoreDir = "mem-store";

        std::atomic<DebugModeProvider> g_debugModeProvider{nullptr};

        void CopyDebugMode()
        {
            const DebugModeProvider provider = g_debugModeProvider.load();
            if (provider != nullptr)
            {
                Instance().SetDebugMode(provider());
            }
        }

        struct DebugModeInit
        {
            DebugModeInit() { Utils::DelayInitHost::Inst().Register(&CopyDebugMode, 0); }
        } g_debugModeInit;
    }  // namespace

    void DefaultLogConfig(LogRoot& root)
    {
        root.ChangeDirections([](LogDirections& dirs) {
            FileOutputRes res;
            try
            {
                res = CreateLogFileOutput(QDir::tempPath().toStdWString());
            }
            catch (const RUV::Exception&)
            {
                // Early records must not be lost silently: no file is the hard assertion below.
            }
            RUV_ASSERT(res.m_device);
            dirs.Add(c_tmpFileDir, CreateCsvFormatter(), res.m_device);
            dirs.Add(c_memStoreDir, boost::make_shared<FormatterCollector>(), boost::make_shared<DevNull>());
        });
    }

    void DeleteDefaultTmpFile()
    {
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
            fileName = output->FileName();
            dirs.Remove(c_tmpFileDir);
        });
        if (!fileName.empty())
        {
            Utils::RemoveFile(fileName);
        }
    }

    void SetDebugModeProvider(DebugModeProvider provider)
    {
        g_debugModeProvider.store(provider);
    }
}  // namespace OxLogV2
