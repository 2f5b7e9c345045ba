#pragma once

// Processes of this user that keep connections to a listener on 127.0.0.1: `count` shell loops,
// each connecting, reading until the server closes the connection, then connecting again 50 ms
// later, until the storm ends. They run in a process group of their own, ended at once when the
// object goes (or at End). The nap is a read that times out on a FIFO nobody writes: no process is
// started per round.
//
//     TestSupport::ConnectionStorm storm(port, 100, scratch / "nap");
//     ASSERT_TRUE(storm.Started(30000));

#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "TestSupport/ChildProcess.h"

namespace TestSupport
{
    class ConnectionStorm
    {
    public:
        // nap: a path for the FIFO of the naps, which must not exist yet.
        ConnectionStorm(int port, int count, const std::string& nap)
            : m_fifo(::mkfifo(nap.c_str(), 0600) == 0),
              m_loops({"/usr/bin/setsid", "/bin/bash", "-c",
                       "exec 9<>'" + nap + "'; for i in $(seq " + std::to_string(count) +
                           "); do ( while :; do if exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                           "; then read -r -u 3 _; exec 3<&-; fi; read -t 0.05 -u 9 _; done ) 2>/dev/null & done; "
                           "echo started; wait"})
        {
        }
        ~ConnectionStorm() { End(); }

        ConnectionStorm(const ConnectionStorm&) = delete;
        ConnectionStorm& operator=(const ConnectionStorm&) = delete;

        // Whether every loop has started, within the limit.
        bool Started(int limitMs) { return m_fifo && m_loops.Started() && m_loops.ReadLine(limitMs) == std::string("started"); }

        void End()
        {
            if (m_loops.Started())
            {
                ::kill(-m_loops.Pid(), SIGKILL);
            }
        }

    private:
        const bool m_fifo;
        ChildProcess m_loops;
    };
}  // namespace TestSupport
