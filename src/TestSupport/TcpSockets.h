#pragma once

// Finds a TCP socket of this process by its two ports and reads its options back, so that a test
// can check what the code under test set on a socket it never hands out; listens on 127.0.0.1 for a
// test's own control connections; makes a server's accept fail for want of descriptors; tells how
// much the kernel may buffer on a loopback connection; connects to a listener on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <boost/optional/optional_io.hpp>  // so that a failed check prints the value

namespace TestSupport
{
    // The most that the kernel may buffer on one loopback connection, both ends together: with
    // autotuning a receive buffer grows up to the third value of tcp_rmem (32 MiB on some
    // machines), so that tens of megabytes may leave a sender before it meets a full window.
    inline std::size_t KernelBufferBytes()
    {
        std::size_t total = 0;
        for (const char* path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"})
        {
            std::ifstream in(path);
            std::size_t low = 0;
            std::size_t initial = 0;
            std::size_t high = 0;
            if (!(in >> low >> initial >> high))
            {
                high = 64 * 1024 * 1024;
            }
            total += high;
        }
        return total;
    }

    // The descriptor of this process's TCP socket over IPv4 whose local and peer ports are the
    // given ones, or -1.
    inline int FindTcpSocket(int localPort, int peerPort)
    {
        for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd"))
        {
            const int fd = std::stoi(entry.path().filename().string());
            struct stat st = {};
            if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            {
                continue;
            }
            sockaddr_in local = {};
            sockaddr_in peer = {};
            socklen_t localSize = sizeof local;
            socklen_t peerSize = sizeof peer;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
                ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 && local.sin_family == AF_INET &&
                ntohs(local.sin_port) == localPort && ntohs(peer.sin_port) == peerPort)
            {
                return fd;
            }
        }
        return -1;
    }

    // A close-on-exec socket listening on 127.0.0.1 at a port the system chose, and that port; -1
    // (and port 0) when it cannot listen.
    inline int ListenOnLoopback(int backlog, int& port)
    {
        port = 0;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        {
            if (fd >= 0)
            {
                ::close(fd);
            }
            return -1;
        }
        port = ntohs(addr.sin_port);
        return fd;
    }

    // A close-on-exec socket of this process connected to 127.0.0.1:port, or -1.
    inline int ConnectToLoopback(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Whether Nagle's algorithm is off on that socket; nothing when there is no such socket.
    inline boost::optional<bool> TcpNoDelay(int localPort, int peerPort)
    {
        const int fd = FindTcpSocket(localPort, peerPort);
        int value = 0;
        socklen_t size = sizeof value;
        if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0)
        {
            return boost::none;
        }
        return value != 0;
    }

    // Connects a new IPv4 socket to 127.0.0.1:port while the process may open no descriptor above
    // it: the connection completes in the listener's backlog, and the server's accept fails until
    // the limit is back. `whileTight` runs before the limit is put back. The client's descriptor
    // (the caller closes it), or -1 when the socket or the limit could not be had. Every thread of
    // the process must be running already: a Qt thread still starting opens its event dispatcher's
    // descriptors on itself, and GLib ends the process when it cannot.
    inline int ConnectWithNoDescriptorLeft(int port, const std::function<void()>& whileTight)
    {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        rlimit saved = {};
        if (client < 0 || ::getrlimit(RLIMIT_NOFILE, &saved) != 0)
        {
            return -1;
        }
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(client + 1);
        if (::setrlimit(RLIMIT_NOFILE, &tight) != 0)
        {
            ::close(client);
            return -1;
        }
        const int rc = ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        whileTight();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        if (rc != 0)
        {
            ::close(client);
            return -1;
        }
        return client;
    }
}  // namespace TestSupport
