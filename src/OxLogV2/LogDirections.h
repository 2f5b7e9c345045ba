#pragma once

// Formatters, output devices and the ordered list of directions (formatter + output) the log root
// delivers every record to.
//
// Formatters and outputs are called only by the log root with its recursive log mutex held, one
// record at a time; they take no lock of their own and must not wait for other threads that log.
// A record they write themselves is queued and delivered after the current one. Nor may they
// raise through the throw family or assert: both take the RUV mutex, which comes before the log
// mutex (see OxLogV2::LogLock). Whatever may fail belongs in their making (in the function given
// to ChangeDirections, which runs without the log mutex); a plain C++ exception reaches the writer
// of the record.

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Utils/IBasicInterface.h"

namespace OxLogV2
{
    struct LogRecord;

    class IFormatter : public Utils::IBasicInterface
    {
    public:
        // One record as text, without a line end.
        virtual std::wstring Format(const LogRecord& record) const = 0;
        // The same text into out (replacing what it held), which the log root keeps from record to
        // record: a formatter that writes into it in place spares an allocation per record.
        virtual void FormatTo(const LogRecord& record, std::wstring& out) const { out = Format(record); }
        // Written once to an output when a direction with that output is installed (when not
        // empty).
        virtual std::wstring Header() const = 0;
        // For the end of an output; never written by the routing.
        virtual std::wstring Footer() const = 0;
        // Description for the directions listing.
        virtual std::wstring Info() const { return std::wstring(); }
    };

    class IOutputDevice : public Utils::IBasicInterface
    {
    public:
        // Stores or sends one piece of text; reports no failure to the caller.
        virtual void Write(const std::wstring& text) = 0;
        // Description for the directions listing (for example a file name).
        virtual std::wstring Info() const { return std::wstring(); }
    };

    // Changed only through LogRoot::ChangeDirections (under the log mutex).
    class LogDirections
    {
    public:
        struct Direction
        {
            Direction() = default;
            Direction(const std::string& id, const boost::shared_ptr<IFormatter>& formatter,
                      const boost::shared_ptr<IOutputDevice>& output);

            // Non-empty id, formatter and output.
            bool Valid() const;
            // "id '<id>'; formatter <class>[ '<info>']; device <class>[ '<info>']"
            std::wstring Info() const;

            std::string m_id;
            boost::shared_ptr<IFormatter> m_formatter;
            boost::shared_ptr<IOutputDevice> m_output;
        };

        // An invalid direction or an id already listed is a hard assertion.
        void Add(const Direction& dir);
        void Add(const std::string& id, const boost::shared_ptr<IFormatter>& formatter,
                 const boost::shared_ptr<IOutputDevice>& output);
        // Removes the first direction with that id; false when there is none. No footer is written.
        bool Remove(const std::string& id);
        // No footer is written.
        void Clear();

        // Null when no direction has that id.
        const Direction* Find(const std::string& id) const;
        const std::vector<Direction>& List() const { return m_list; }
        bool Empty() const { return m_list.empty(); }
        size_t Size() const { return m_list.size(); }

        // Every direction's Info, in order, joined with "\n".
        std::wstring Info() const;

    private:
        std::vector<Direction> m_list;
    };
}  // namespace OxLogV2
