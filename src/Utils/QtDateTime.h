#pragma once

// A QDateTime whose calendar fields are split into a Utils::Date and a Utils::Time on first use.
// One thread at a time (the split is cached in const accessors).

#include <QDateTime>

#include "Utils/UtilsDateTime.h"

namespace Utils
{
    class QtDateTime
    {
    public:
        QtDateTime() = default;
        explicit QtDateTime(const QDateTime& dt) { *this = dt; }

        QtDateTime& operator=(const QDateTime& dt)
        {
            m_dt = dt;
            m_state = StateSet;
            m_date = Date();
            m_time = Time();
            return *this;
        }

        bool IsNull() const { return m_state == StateNull; }
        const QDateTime& GetQDateTime() const { return m_dt; }

        // Fills the caches once; a field out of the range of Date or Time leaves that cache null.
        // A null value is a hard assertion.
        void ResolveIsNeeded() const;

        const Date& GetDate() const
        {
            ResolveIsNeeded();
            return m_date;
        }

        const Time& GetTime() const
        {
            ResolveIsNeeded();
            return m_time;
        }

    private:
        enum State : std::int32_t
        {
            StateNull = 0,
            StateSet = 1,
            StateResolved = 2,
        };

        mutable std::int32_t m_state = StateNull;
        QDateTime m_dt;
        mutable Date m_date;
        mutable Time m_time;
    };

    // For a person to watch: 32 times, 200 ms apart, the local date and time on standard output
    // as "d.M.yyyy H:mm:ss.zzz".
    void DtCaptureVisualCheck();
}  // namespace Utils
