#pragma once

// The simulated client's output: one line per event that crossed the chain, written at once (with
// the time since the start), and the checks of the run with their outcome. Every line of the run,
// the last check and the result line included, goes through Line, so that each carries the time
// prefix its readers (scripts/run-chain.sh) keep lines by. The journal is never destroyed: exit
// handlers may still write to it.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace Sim
{
    class Journal
    {
    public:
        static Journal& Instance()
        {
            static Journal* journal = new Journal;
            return *journal;
        }

        void Line(const std::string& text)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::fprintf(stdout, "[%7.3f] %s\n", Seconds(), text.c_str());
            std::fflush(stdout);
        }

        // A check of the run; the first outcome recorded for a name counts.
        void Check(const std::string& name, bool ok, const std::string& detail = std::string())
        {
            std::string shown = detail;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_checks.count(name) != 0)
                {
                    return;
                }
                if (!m_failPrefix.empty() && !m_failedOnPurpose && name.compare(0, m_failPrefix.size(), m_failPrefix) == 0)
                {
                    ok = false;
                    m_failedOnPurpose = true;
                    shown = "failed on purpose" + (detail.empty() ? "" : " (" + detail + ")");
                }
                m_checks[name] = ok;
            }
            Line(std::string(ok ? "CHECK ok   " : "CHECK FAIL ") + name + (shown.empty() ? "" : ": " + shown));
        }

        // For the tests of what reads the journal: the first check whose name starts with prefix
        // fails whatever its outcome, and its detail says so. Called before the first check.
        void FailOnPurpose(const std::string& prefix)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_failPrefix = prefix;
        }

        // True once the check that FailOnPurpose names has been recorded.
        bool FailedOnPurpose() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_failedOnPurpose;
        }

        bool Passed(const std::string& name) const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_checks.find(name);
            return it != m_checks.end() && it->second;
        }

        std::map<std::string, bool> Checks() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_checks;
        }

        double Seconds() const
        {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        }

        std::int64_t Ms() const
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
                .count();
        }

    private:
        Journal() : m_start(std::chrono::steady_clock::now()) {}

        const std::chrono::steady_clock::time_point m_start;
        mutable std::mutex m_mutex;
        std::map<std::string, bool> m_checks;
        std::string m_failPrefix;
        bool m_failedOnPurpose = false;
    };

    // A short, printable view of a payload: its length, a hash and its first characters escaped.
    inline std::string Preview(const std::string& text, std::size_t shown = 48)
    {
        std::uint32_t hash = 2166136261u;
        for (const unsigned char c : text)
        {
            hash = (hash ^ c) * 16777619u;
        }
        std::string view;
        for (std::size_t i = 0; i < text.size() && i < shown; ++i)
        {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\')
            {
                view += '\\';
                view += static_cast<char>(c);
            }
            else if (c < 0x20)
            {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
                view += buffer;
            }
            else
            {
                view += static_cast<char>(c);
            }
        }
        char head[64];
        std::snprintf(head, sizeof head, "%zu bytes fnv %08x \"", text.size(), hash);
        return head + view + (text.size() > shown ? "\"..." : "\"");
    }
}  // namespace Sim
