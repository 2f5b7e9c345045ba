#pragma once

// Routes a received packet to the method of an event interface that takes its message type.
//
//     MbProtocol::MbDispatcher<IControlEvents> dispatcher(*this, MbProtocol::MbDispatcher<IControlEvents>::MatchFn());
//     dispatcher.Add(&IControlEvents::OnStart);   // void OnStart(const Start&)
//     dispatcher.Add(&IControlEvents::OnStop);
//     if (!dispatcher.Dispatch(packet)) { /* a type without a method: the caller decides */ }
//
// Thread-safety: none; used on the owning endpoint's thread.

#include <string>
#include <typeinfo>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "MbProtocol/MbPacket.h"
#include "RUV/ErrorsSubsystem.h"

namespace MbProtocol
{
    template <class IEvents>
    class MbDispatcher : boost::noncopyable
    {
    public:
        // Called with the packet, its decoded message and the message type's run-time type name
        // before the method is.
        using MatchFn = boost::function<void(const Packet&, const MessageBase&, const std::string&)>;

        // events must outlive the dispatcher; matchFn may be empty.
        MbDispatcher(IEvents& events, const MatchFn& matchFn) : m_events(events), m_matchFn(matchFn) {}

        // Appends the entry of T; a null method is a hard assertion.
        template <class T>
        void Add(void (IEvents::*method)(const T&))
        {
            RUV_ASSERT(method != nullptr);
            m_entries.push_back([this, method](const Packet& packet) {
                const boost::shared_ptr<T> message = packet.As<T>();
                if (!message)
                {
                    return false;
                }
                if (m_matchFn)
                {
                    m_matchFn(packet, *message, typeid(T).name());
                }
                (m_events.*method)(*message);
                return true;
            });
        }

        // Offers the packet to the entries in order of addition; true at the first that takes it,
        // false when none does. The hook's and the methods' exceptions pass through.
        bool Dispatch(const Packet& packet) const
        {
            for (const EntryFn& entry : m_entries)
            {
                if (entry(packet))
                {
                    return true;
                }
            }
            return false;
        }

    private:
        using EntryFn = boost::function<bool(const Packet&)>;

        IEvents& m_events;
        const MatchFn m_matchFn;
        std::vector<EntryFn> m_entries;
    };
}  // namespace MbProtocol
