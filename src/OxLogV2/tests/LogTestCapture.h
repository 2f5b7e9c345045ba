#pragma once

// Test directions: every record as "<tag>|<path>|<message>" into a list of texts; and a
// temporary folder of the test program's own for the default log file.

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "OxLogV2/DefaultCfg/DefaultLogConfig.h"
#include "OxLogV2/LogDirections.h"
#include "OxLogV2/LogRecord.h"
#include "OxLogV2/LogRoot.h"
#include "TestSupport/ScratchDir.h"

namespace OxLogV2Test
{
    // The log root makes its default log file in the temporary folder when the deferred
    // initialisers run (in main), also in every death-test child, which starts the program again
    // and dies without deleting it. Pointing the temporary folder at a scratch folder before main
    // keeps those files out of the shared one: the children inherit the setting, nest their own
    // scratch folders inside this one, and this process removes the lot when it ends.
    class TempDirScope
    {
    public:
        TempDirScope() : m_dir("oxlog-test") { ::setenv("TMPDIR", m_dir.Path().c_str(), 1); }

    private:
        TestSupport::ScratchDir m_dir;
    };

    inline TempDirScope g_tempDirScope;

    class TextCollector : public OxLogV2::IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override { m_texts.push_back(text); }

        std::vector<std::wstring> m_texts;
    };

    class LineFormatter : public OxLogV2::IFormatter
    {
    public:
        explicit LineFormatter(const std::wstring& header = std::wstring()) : m_header(header) {}

        std::wstring Format(const OxLogV2::LogRecord& record) const override
        {
            return std::wstring(record.m_tag.begin(), record.m_tag.end()) + L"|" +
                   std::wstring(record.m_path.begin(), record.m_path.end()) + L"|" + record.m_message;
        }
        std::wstring Header() const override { return m_header; }
        std::wstring Footer() const override { return std::wstring(); }

    private:
        std::wstring m_header;
    };

    // Replaces every direction of the process root by one capturing direction "capture". With
    // deleteTmpFile the default temporary log file goes first; that logs through the current
    // directions, so pass false while they may refer to a finished test's locals.
    inline boost::shared_ptr<TextCollector> CaptureAll(bool deleteTmpFile = true)
    {
        if (deleteTmpFile)
        {
            OxLogV2::DeleteDefaultTmpFile();
        }
        const auto out = boost::make_shared<TextCollector>();
        OxLogV2::Instance().ChangeDirections([&out](OxLogV2::LogDirections& dirs) {
            dirs.Clear();
            dirs.Add("capture", boost::make_shared<LineFormatter>(), out);
        });
        out->m_texts.clear();
        return out;
    }

    // Every record of the process as text, read while other threads go on writing.
    class LockedCapture : public OxLogV2::IOutputDevice
    {
    public:
        static boost::shared_ptr<LockedCapture> Install()
        {
            const auto out = boost::make_shared<LockedCapture>();
            OxLogV2::Instance().ChangeDirections([&out](OxLogV2::LogDirections& dirs) {
                dirs.Clear();
                dirs.Add("capture", boost::make_shared<LineFormatter>(), out);
            });
            return out;
        }

        void Write(const std::wstring& text) override
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_texts.push_back(text);
        }

        std::vector<std::wstring> Texts()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_texts;
        }

    private:
        std::mutex m_mutex;
        std::vector<std::wstring> m_texts;
    };

    inline bool Contains(const std::vector<std::wstring>& texts, const std::wstring& part)
    {
        for (const std::wstring& text : texts)
        {
            if (text.find(part) != std::wstring::npos)
            {
                return true;
            }
        }
        return false;
    }
}  // namespace OxLogV2Test
