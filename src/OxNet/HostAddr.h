#pragma once

// Network addresses as the sockets and WebSockets pass them around.
//
//     OxNet::HostAddr any(OxNet::SpecHost::AnyV4, 0);         // "0.0.0.0", port 0
//     OxNet::HostAddr web("wss://127.0.0.1", 8443);          // service "wss", host "127.0.0.1"
//     OxNet::Addr split("10.0.0.5:7000", "");                // host "10.0.0.5", port 7000
//
// A HostAddr is a host text (a name or an IP address in text form), a service text (a scheme such
// as the part before "://"; empty when none was given) and a port (-1 when unset). Every
// constructor but the default one checks IsConsistent and treats a failure as our own misuse (hard
// assertion "IsConsistent()"). Text from outside (config.ini, the command line, a peer) must
// therefore go through TryMakeHostAddr or ParseListenAddr (ListenAddr.h) first, which refuse it
// with a text instead.
//
// Thread-safety: plain values; no shared state.

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/optional.hpp>

namespace OxNet
{
    // The hosts a HostAddr can be built from by code; the values are part of the interface.
    enum class SpecHost : int
    {
        LoopbackV4 = 0,   // "127.0.0.1"
        LoopbackV6 = 1,   // "::1"
        BroadcastV4 = 2,  // "255.255.255.255"
        AnyV4 = 3,        // "0.0.0.0"
        AnyV6 = 4,        // "::"
    };

    class HostAddr
    {
    public:
        // The host and service texts of an address.
        class Addr
        {
        public:
            // Both texts empty.
            Addr() = default;

            // Splits the text at every "://" and drops the empty pieces: one piece is the host,
            // two are the service and the host. Anything else throws RUV::Exception with the text
            // followed by " is an incorrect address" (the empty text among them).
            explicit Addr(const std::string& text);

            // An IP address in text form: IPv4 dotted decimal, IPv6 in the standard form with the
            // scope id when it has one; no service.
            explicit Addr(const boost::asio::ip::address& address);

            const std::string& Host() const { return m_host; }
            const std::string& Service() const { return m_service; }

        private:
            std::string m_host;
            std::string m_service;
        };

        // The empty address: both texts empty, port -1.
        HostAddr() = default;

        // A code outside SpecHost is the hard assertion "Wrong enum".
        HostAddr(SpecHost host, int port);
        // hostText as Addr(text) parses it; its exception passes to the caller.
        HostAddr(const std::string& hostText, int port);
        HostAddr(const boost::asio::ip::address& address, int port);

        // Both texts empty and port -1.
        bool IsEmpty() const;

        // True for the empty address; for an address without a service, a host and a port in
        // 0..65535; for one with a service, a port in 0..65535 (the host may then be empty, to be
        // resolved by service). A port outside 0..65535 is never consistent: it would wrap when a
        // socket takes it as a 16-bit number.
        bool IsConsistent() const;

        // "Host: <host> Service: <service> Port: <port>".
        std::string ToString() const;

        const Addr& GetAddr() const { return m_addr; }
        const std::string& Host() const { return m_addr.Host(); }
        const std::string& Service() const { return m_addr.Service(); }
        int Port() const { return m_port; }

    private:
        HostAddr(const Addr& addr, int port);

        Addr m_addr;
        int m_port = -1;
    };

    // Parses "host:port": the host is the text before the first ':' (possibly empty), the port the
    // text after it, converted by LexicalCastInWords<int> (BadLexicalCast when it is not a number,
    // naming the types in words: the text comes from a person). A text
    // without ':' is a bare port on defaultHost; with an empty defaultHost that throws
    // RUV::Exception "Default IP is empty for <text>". An IPv6 address cannot be written this way.
    // The port is not range-checked here: build the HostAddr with TryMakeHostAddr.
    class Addr
    {
    public:
        Addr(const std::string& text, const std::string& defaultHost);

        const std::string& Host() const { return m_host; }
        int Port() const { return m_port; }

    private:
        std::string m_host;
        int m_port = -1;
    };

    // The IP address the whole text spells (IPv4 dotted decimal, or IPv6 with an optional scope id);
    // nothing for a name or anything else, a text with a zero character among them.
    boost::optional<boost::asio::ip::address> IpAddressFromText(const std::string& text);

    // An address made from outside text, or why it was refused.
    struct HostAddrOrError
    {
        boost::optional<HostAddr> m_addr;
        std::string m_error;  // empty exactly when m_addr is set
    };

    // HostAddr(hostText, port) for text from outside: never throws or asserts. Refuses a host text
    // that HostAddr::Addr does not take and an address that would not be consistent, naming the
    // reason.
    HostAddrOrError TryMakeHostAddr(const std::string& hostText, int port);
}  // namespace OxNet
