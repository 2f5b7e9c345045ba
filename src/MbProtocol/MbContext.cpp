/*
 * Finds the context a received packet is meant for and runs its handler. Contexts put themselves
 * on their handler's list when constructed and take themselves off when destroyed; the list holds
 * bare pointers, so it is valid only as long as this pairing holds. DispatchPacket looks up the
 * target and turns to the default context when there is none or when it declines.
 */
#include "MbProtocol/MbContext.h"

#include <algorithm>
#include <cstddef>

namespace MbProtocol
{
    namespace
    {
        std::size_t RemoveAllByValue(std::vector<Context*>& list, Context* p)
        {
            const auto newEnd = std::remove(list.begin(), list.end(), p);
            const std::size_t removed = static_cast<std::size_t>(list.end() - newEnd);
            list.erase(newEnd, list.end());
            return removed;
        }
    }  // namespace

    Context::Context(ContextHandler& handler, ContextId id, const std::string& desc, const OnPacketFn& handlerFn)
        : m_handler(handler), m_id(id), m_desc(desc), m_handlerFn(handlerFn)
    {
        RUV_ASSERT(!m_desc.empty());
        RUV_ASSERT(m_handlerFn);
        // The default context is built inside ContextHandler's own constructor, where the derived
        // class's GetLog() cannot be called yet; staying off the list avoids that call.
        if (!IsDefault())
        {
            m_handler.RegisterContext(this);
        }
    }

    Context::~Context()
    {
        if (!IsDefault())
        {
            m_handler.UnregisterContext(this);
        }
    }

    std::string Context::Info() const
    {
        return "'" + m_desc + "'[" + std::to_string(m_id) + "]";
    }

    bool Context::Dispatch(const Packet& packet) const
    {
        return m_handlerFn(packet);
    }

    ContextHandler::ContextHandler(const Context::OnPacketFn& defaultFn) : m_default(*this, 0, "default", defaultFn)
    {
    }

    ContextHandler::~ContextHandler()
    {
        // A context left registered would unregister itself later through a dead handler.
        RUV_ASSERT(m_handlers.empty());
    }

    void ContextHandler::RegisterContext(Context* p)
    {
        RUV_ASSERT(p != 0);
        RUV_ASSERT(!p->IsDefault());
        GetLog().Add(OxLogV2::g_info, "Register context: {}", p->Info());
        m_handlers.push_back(p);
    }

    void ContextHandler::UnregisterContext(Context* p)
    {
        RUV_ASSERT(p != 0);
        GetLog().Add(OxLogV2::g_info, "Unregister context: {}", p->Info());
        // The condition itself does the removal. A result of 0 means p was not on the list, 2 that
        // it was registered twice, and both fail.
        RUV_ASSERT_MSG(RemoveAllByValue(m_handlers, p) == 1, "Utils::RemoveAllByValue(m_handlers, p) == 1");
    }

    Context& ContextHandler::ContextFor(ContextId id)
    {
        // Searched from the back: with ids 5, 7, 5 the third entry answers for 5, and the first
        // does so again once the third is gone.
        const auto found = std::find_if(m_handlers.rbegin(), m_handlers.rend(),
                                        [id](const Context* c) { return c->Id() == id; });
        return found != m_handlers.rend() ? **found : m_default;
    }

    void ContextHandler::DispatchPacket(const Packet& packet)
    {
        Context& context = ContextFor(packet.Header().contextToDispatch);
        packet.ToLog("Dispatch to " + context.Info() + "; ", GetLog(), false);
        bool ok = context.Dispatch(packet);
        // A packet the default context has already declined is not offered to it a second time.
        if (!ok && &context != &m_default)
        {
            GetLog().Add(OxLogV2::g_warning, "Packet was not dispatched, try with default handler");
            ok = m_default.Dispatch(packet);
        }
        RUV_ASSERT(ok);
    }
}  // namespace MbProtocol
