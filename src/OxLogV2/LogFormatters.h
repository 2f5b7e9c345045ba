#pragma once

// The formatters of the system: CSV lines (log files), quick lines (console, UDP) and the
// collector that keeps a copy of every record for a later replay.

#include <string>

#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/shared_ptr.hpp>

#include "OxLogV2/LogDirections.h"
#include "OxLogV2/LogRecord.h"

namespace OxLogV2
{
    // "09:05:03.042 12/31|Main [1234]| [R.App] | [Info] |text"; line breaks of the message are
    // folded into "\n||||". Header: "time|thread|path|tag|data".
    boost::shared_ptr<IFormatter> CreateCsvFormatter();

    // "09:05:03.042 12/31 [R.App             ] [Info    ] text"; the message unchanged.
    boost::shared_ptr<IFormatter> CreateQuickFormatter();

    // Formats nothing and keeps a copy of every record. m_records is changed under the log mutex
    // only: whoever takes records out must hold it.
    class FormatterCollector : public IFormatter
    {
    public:
        std::wstring Format(const LogRecord& record) const override;
        void FormatTo(const LogRecord& record, std::wstring& out) const override;
        std::wstring Header() const override;
        std::wstring Footer() const override;
        // "stored <n> record(s)"
        std::wstring Info() const override;

        // In arrival order.
        mutable boost::ptr_vector<LogRecord> m_records;
    };
}  // namespace OxLogV2
