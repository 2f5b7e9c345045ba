#pragma once

// Every log record of the process as "<tag>|<path>|<message>", collected under a lock, for tests
// whose records come from other threads while the test thread reads them.

#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "OxLogV2/tests/LogTestCapture.h"

namespace PelionVdiTest
{
    class LockedCollector : public OxLogV2::IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_texts.push_back(text);
        }

        std::vector<std::wstring> Texts() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_texts;
        }

        bool Contains(const std::wstring& part) const { return OxLogV2Test::Contains(Texts(), part); }

        std::size_t Count(const std::wstring& part) const
        {
            std::size_t n = 0;
            for (const std::wstring& text : Texts())
            {
                n += text.find(part) != std::wstring::npos ? 1 : 0;
            }
            return n;
        }

    private:
        mutable std::mutex m_mutex;
        std::vector<std::wstring> m_texts;
    };

    // Replaces every direction of the process root by the returned collector.
    inline boost::shared_ptr<LockedCollector> CaptureAllLocked()
    {
        OxLogV2::DeleteDefaultTmpFile();
        const auto out = boost::make_shared<LockedCollector>();
        OxLogV2::Instance().ChangeDirections([&out](OxLogV2::LogDirections& dirs) {
            dirs.Clear();
            dirs.Add("capture", boost::make_shared<OxLogV2Test::LineFormatter>(), out);
        });
        return out;
    }
}  // namespace PelionVdiTest
