#pragma once

// Dispatch contexts of a media-bridge endpoint. Each received packet names, in contextToDispatch,
// the context of the receiver that is to handle it; a ContextHandler keeps the registered contexts
// and a default one (id 0) that gets every packet no registered context takes.
//
//     MbProtocol::Context control(endpoint, 5, "control", [&](const MbProtocol::Packet& p) {
//         return dispatcher.Dispatch(p);  // false: the default context gets the packet
//     });
//
// A context with a non-zero id registers itself with its handler for its lifetime, so it must be
// destroyed before the handler. The same id may be registered more than once: the newest
// registration wins.
//
// Thread-safety: none; a handler and its contexts are used on the owning endpoint's thread.

#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include "MbProtocol/MbPacket.h"
#include "OxLogV2/Log.h"

namespace MbProtocol
{
    class ContextHandler;

    // One packet handler with an identity.
    class Context : boost::noncopyable
    {
    public:
        // True when the packet was handled.
        using OnPacketFn = boost::function<bool(const Packet&)>;

        // An empty desc or handlerFn is a hard assertion ("!m_desc.empty()", "m_handlerFn"). A
        // non-zero id registers the context with the handler.
        Context(ContextHandler& handler, ContextId id, const std::string& desc, const OnPacketFn& handlerFn);
        // Unregisters a non-zero id; a failure there ends the process.
        virtual ~Context();

        bool IsDefault() const { return m_id == 0; }
        ContextId Id() const { return m_id; }

        // "'<desc>'[<id>]", as log lines name the context.
        std::string Info() const;

        // The handler's result; its exceptions pass through.
        bool Dispatch(const Packet& packet) const;

    private:
        ContextHandler& m_handler;
        const ContextId m_id;
        const std::string m_desc;
        const OnPacketFn m_handlerFn;
    };

    // The dispatch table of an endpoint: the registered contexts and the default one. Only derived
    // classes are destroyed, never through this base; every registered context must be gone by
    // then (hard assertion "m_handlers.empty()").
    class ContextHandler : boost::noncopyable
    {
    public:
        // defaultFn handles what no registered context takes; it must accept every packet.
        explicit ContextHandler(const Context::OnPacketFn& defaultFn);

        // Null or a default (id 0) context is a hard assertion ("p != 0", "!p->IsDefault()").
        void RegisterContext(Context* p);
        // Null, or a context that is not registered exactly once, is a hard assertion.
        void UnregisterContext(Context* p);

        // The node that the handler's records go to.
        virtual OxLogV2::Log& GetLog() = 0;

    protected:
        ~ContextHandler();

        // Hands the packet to the newest registered context with its contextToDispatch, or to the
        // default one; a registered context that declines it passes it on to the default one,
        // with a warning. The default context declining is a hard assertion ("ok"). The handlers'
        // exceptions pass through.
        void DispatchPacket(const Packet& packet);

    private:
        Context& ContextFor(ContextId id);

        // Not owned, in registration order.
        std::vector<Context*> m_handlers;
        Context m_default;
    };
}  // namespace MbProtocol
