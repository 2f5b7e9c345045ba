#pragma once

// Table-driven state machine.
//
// The owner declares rows "in state S, on an event of class E, run handler H, then be in state T"
// and feeds events one at a time. For each event the machine scores every row of the chosen table
// against the current state and the exact run-time class of the event (never a base class of it),
// runs the best row's handler, checks what the handler did to the state and moves to the row's
// target. Special states widen rows: _AnyState_ as a source, _DynamicState_ (the handler decides,
// through SetState) and _SameState_ (the state must not change) as targets.
//
//     using Fsm = Utils::Fsm<EvBase, St::EnumType>;
//     Fsm m_fsm(St::stInitialCli, false, [this](const EvBase& ev) { FsmNoEvent(ev); },
//               [this](St::EnumType from, St::EnumType to) { FsmChangeState(from, to); });
//     m_fsm.Add<EvConnectCmd>(St::stInitialCli, St::stWaitConnected, [this] { StartCliSession(); });
//     m_fsm.Add<EvRxData>(St::stConnected, Utils::FsmSpecState::_SameState_,
//                         [this](const EvRxData& ev) { ProcessRxData(ev); });
//     m_fsm.Add<EvErr>(Utils::FsmSpecState::_AnyState_, Utils::FsmSpecState::_DynamicState_,
//                      [this](const EvErr& ev) { RestartOrRetry(ev); });
//     ...
//     m_fsm.DoEvent(EvConnectCmd(), Utils::FsmTable(0));
//
// A handler takes the event as a const reference to its row's class (or to a base of it), or takes
// nothing. The first DoEvent closes the declaration: rows can no longer be added.
//
// Rules, each a hard assertion: no duplicate (event class, source) row in a table; no Add after the
// first event; no DoEvent while a handler of the same machine runs (handlers post follow-up events
// to their thread instead); an event of class TEvent itself is never fed; while a handler runs only a
// _DynamicState_ row (or a row whose target is a set of states, to one of them) may call SetState.
// DoEvent from the no-event callback, or from the change callback that follows a single-target row,
// is accepted and processed completely before the outer call returns.
//
// The machine writes no log records; owners log from the two callbacks and from the events' text
// forms. Exceptions from handlers and callbacks pass through DoEvent; the state stays as the
// handler left it and the machine is ready for the next event.
//
// Not thread-safe and without a lock: the owner uses it on one thread.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

#include "Platform/PlatformTypeName.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/ComparableT.h"
#include "Utils/FuncRAII.h"
#include "Utils/IBasicInterface.h"
#include "Utils/ManagedList.h"

namespace Utils
{
    namespace FsmSpecState
    {
        // Special states; compared as unsigned 32-bit values, 3 and above are invalid.
        enum Enum : std::uint32_t
        {
            _AnyState_ = 0,      // source only: the row applies in every state
            _DynamicState_ = 1,  // target only: the handler sets the new state itself, or leaves it
            _SameState_ = 2,     // target only: the state must not change
        };

        bool VerifyFsmEnum(Enum val);

        // "_AnyState_", "_DynamicState_", "_SameState_"; an invalid value is a hard assertion whose
        // text is the value's decimal number.
        std::string FsmEnumToString(Enum val);
    }  // namespace FsmSpecState

    // The name of one table of a machine. Rows always go to the last table, and a machine has one.
    class FsmTable
    {
    public:
        explicit FsmTable(std::int32_t index) : m_index(index) {}

        // Hard assertion on a negative index.
        std::int32_t Index() const;

    private:
        std::int32_t m_index;
    };

    // Marks a row that accepts every event class: Add<FsmAnyEvent>(...). Its handler takes the
    // machine's event base. It scores below every row declared for the event's own class.
    struct FsmAnyEvent
    {
    };

    // Base of event classes. Events are fed by exact class, so the class name is the event's identity.
    class FsmBaseEvent
    {
    public:
        // TypeName(); event classes may add their data.
        virtual std::wstring ToLogString() const;
        // {"typename":"<TypeName()>"}
        virtual std::wstring ToJson() const;
        virtual bool IsEvError() const;
        virtual ~FsmBaseEvent() = default;

        // The run-time class name without its namespace and class qualifiers, for example "EvPing".
        std::wstring TypeName() const;
    };

    template <class TEvent, class TStateEnum>
    class Fsm : private boost::noncopyable
    {
        static_assert(std::is_enum<TStateEnum>::value && sizeof(TStateEnum) <= sizeof(std::int32_t),
                      "the states are an enumeration of at most 32 bits");

    public:
        using NoEventFn = boost::function<void(const TEvent& ev)>;
        // Called after the state has changed: GetState() already returns newState.
        using ChangeStateFn = boost::function<void(TStateEnum oldState, TStateEnum newState)>;
        using StateToTextFn = boost::function<std::string(TStateEnum state)>;

        // The source or the target of a row: one plain state, a special state, or (targets only) a
        // set of several plain states, one of which the handler must leave the machine in.
        class State
        {
        public:
            State(TStateEnum state) : m_isSpec(false), m_specState(FsmSpecState::_AnyState_), m_fsmStates(1, state) {}

            State(FsmSpecState::Enum val) : m_isSpec(true), m_specState(val)
            {
                RUV_ASSERT(FsmSpecState::VerifyFsmEnum(val));
            }

            explicit State(std::initializer_list<TStateEnum> states)
                : m_isSpec(false), m_specState(FsmSpecState::_AnyState_), m_fsmStates(states)
            {
                RUV_ASSERT(m_fsmStates.size() > 0);
            }

            bool IsSpec() const { return m_isSpec; }

            FsmSpecState::Enum SpecState() const
            {
                RUV_ASSERT(m_isSpec);
                return m_specState;
            }

            bool FsmStateSingle() const { return m_fsmStates.size() == 1; }

            TStateEnum FsmState() const
            {
                RUV_ASSERT(FsmStateSingle());
                return m_fsmStates.front();
            }

            bool StateIn(TStateEnum s) const
            {
                RUV_ASSERT(m_fsmStates.size() > 0);
                for (TStateEnum item : m_fsmStates)
                {
                    if (item == s)
                    {
                        return true;
                    }
                }
                return false;
            }

            // Whether a handler running for a row with this target may set the state to s.
            bool CanSwitchTo(TStateEnum s) const
            {
                if (m_isSpec)
                {
                    return m_specState == FsmSpecState::_DynamicState_;
                }
                return m_fsmStates.size() > 1 && StateIn(s);
            }

            // Special states by name; a plain one through stateToText when set, else its number.
            std::string ToString(const StateToTextFn& stateToText) const
            {
                if (m_isSpec)
                {
                    return FsmSpecState::FsmEnumToString(m_specState);
                }
                const TStateEnum state = FsmState();
                return stateToText ? stateToText(state) : std::to_string(ToInt(state));
            }

            // Row identity: the same special value, or the same plain states in the same order.
            bool SameAs(const State& other) const
            {
                if (m_isSpec || other.m_isSpec)
                {
                    return m_isSpec && other.m_isSpec && m_specState == other.m_specState;
                }
                return CompareContToInt(m_fsmStates, other.m_fsmStates,
                                        [](TStateEnum a, TStateEnum b) { return CompareToInt(ToInt(a), ToInt(b)); }) ==
                       0;
            }

        private:
            bool m_isSpec;
            FsmSpecState::Enum m_specState;
            std::vector<TStateEnum> m_fsmStates;
        };

        // One transition row.
        class IDir : public IBasicInterface
        {
        public:
            virtual const State& Begin() const = 0;
            virtual const State& End() const = 0;
            // The type-info name of the row's event class.
            virtual const std::string& Event() const = 0;
            virtual bool AnyEvent() const = 0;
            // Runs the handler; the event is of the row's class (or any class for AnyEvent()).
            virtual void Exec(const TEvent& ev) = 0;
        };

        template <class TEvType, class TFn>
        class Dir : public IDir
        {
            static constexpr bool c_anyEvent = std::is_same<TEvType, FsmAnyEvent>::value;
            using Arg = std::conditional_t<c_anyEvent, TEvent, TEvType>;
            static constexpr bool c_takesEvent = std::is_invocable<TFn&, const Arg&>::value;
            static_assert(c_takesEvent || std::is_invocable<TFn&>::value,
                          "a row's handler takes the event as a const reference, or nothing");

        public:
            Dir(const State& begin, const State& end, TFn fn)
                : m_event(typeid(TEvType).name()), m_begin(begin), m_end(end), m_fn(std::move(fn))
            {
                if (begin.IsSpec())
                {
                    RUV_ASSERT(begin.SpecState() == FsmSpecState::_AnyState_);
                }
                else
                {
                    RUV_ASSERT(begin.FsmStateSingle());
                }
                if (end.IsSpec())
                {
                    RUV_ASSERT(end.SpecState() != FsmSpecState::_AnyState_);
                }
            }

            const State& Begin() const override { return m_begin; }
            const State& End() const override { return m_end; }
            const std::string& Event() const override { return m_event; }
            bool AnyEvent() const override { return c_anyEvent; }

            void Exec(const TEvent& ev) override
            {
                // The row was chosen by the event's exact class, so the cast holds.
                const Arg& arg = static_cast<const Arg&>(ev);
                if constexpr (c_takesEvent)
                {
                    m_fn(arg);
                }
                else
                {
                    (void)arg;
                    m_fn();
                }
            }

        private:
            std::string m_event;
            State m_begin;
            State m_end;
            TFn m_fn;
        };

        // Sets the initial state without calling onChange. Any callback may be empty; first-match
        // selects the first accepting row instead of the best one.
        Fsm(TStateEnum initial, bool firstMatch, const NoEventFn& onNoEvent, const ChangeStateFn& onChange,
            const StateToTextFn& stateToText = StateToTextFn())
            : m_state(initial),
              m_firstMatch(firstMatch),
              m_closed(false),
              m_onChange(onChange),
              m_onNoEvent(onNoEvent),
              m_stateToText(stateToText)
        {
        }

        // Appends the row (event class TEvType, or FsmAnyEvent) to the last table. begin is a
        // TStateEnum or _AnyState_; end is a TStateEnum, _SameState_, _DynamicState_ or a State set.
        template <class TEvType, class TStBegin, class TStEnd, class TFn>
        void Add(TStBegin begin, TStEnd end, TFn fn)
        {
            static_assert(std::is_same<TEvType, FsmAnyEvent>::value ||
                              (std::is_base_of<TEvent, TEvType>::value && !std::is_same<TEvType, TEvent>::value),
                          "rows are declared for classes derived from the event base");
            RUV_ASSERT(!m_closed);
            if (m_tables.IsEmpty())
            {
                m_tables.Add(new ManagedList<IDir>());
            }
            ManagedList<IDir>& table = *m_tables[m_tables.Size() - 1];

            IDir* row = new Dir<TEvType, TFn>(State(begin), State(end), std::move(fn));
            bool duplicate = false;
            for (std::size_t i = 0; i < table.Size() && !duplicate; ++i)
            {
                duplicate = table[i]->Event() == row->Event() && table[i]->Begin().SameAs(row->Begin());
            }
            table.Add(row);
            if (duplicate)
            {
                const std::string evName = Platform::FormatTypeidName(typeid(TEvType).name());
                const std::string source = row->Begin().ToString(m_stateToText);
                RUV_ASSERT_MSG(false, "Dublicate [ev, state] as [" + evName + ", " + source + "]");
            }
        }

        // Processes the event completely: the best row's handler and the move to its target, or the
        // no-event callback (the event is dropped when that is empty).
        void DoEvent(const TEvent& ev, FsmTable table)
        {
            RUV_ASSERT_MSG(!m_callEndState, "FSM recursive!");
            if (!m_closed)
            {
                RUV_ASSERT(m_tables.Size() > 0);
                m_closed = true;
            }
            const std::string_view evType = typeid(ev).name();
            RUV_ASSERT(evType != typeid(TEvent).name());
            const ManagedList<IDir>& t = *m_tables[static_cast<std::size_t>(table.Index())];
            RUV_ASSERT(!t.IsEmpty());

            IDir* dir = SelectRow(t, evType);
            if (dir == nullptr)
            {
                if (m_onNoEvent)
                {
                    m_onNoEvent(ev);
                }
                return;
            }
            const TStateEnum prevState = m_state;
            const State& e = dir->End();
            {
                m_callEndState.reset(new State(e));
                FuncRAII handlerWindow([this] { m_callEndState.reset(); });
                dir->Exec(ev);
            }
            if (e.IsSpec())
            {
                if (e.SpecState() == FsmSpecState::_SameState_)
                {
                    RUV_ASSERT(GetState() == prevState);
                }
            }
            else if (e.FsmStateSingle())
            {
                RUV_ASSERT(GetState() == prevState);
                SetState(e.FsmState());
            }
            else
            {
                RUV_ASSERT(e.StateIn( GetState() ));
            }
        }

        // Calls the change callback on a real change only. While a handler runs, only a row whose
        // target allows it may call this, even with the current state.
        void SetState(TStateEnum newState)
        {
            if (m_callEndState)
            {
                RUV_ASSERT(m_callEndState->CanSwitchTo(newState));
            }
            if (newState == m_state)
            {
                return;
            }
            const TStateEnum oldState = m_state;
            m_state = newState;
            if (m_onChange)
            {
                m_onChange(oldState, newState);
            }
        }

        TStateEnum GetState() const { return m_state; }

    private:
        // How well a row fits (state, event class); 0 does not fit.
        enum CmpResult
        {
            cmpNone = 0,
            cmpAnyStateAnyEvent = 1,
            cmpStateAnyEvent = 2,
            cmpAnyStateEvent = 3,
            cmpStateEvent = 4,
        };

        static std::int32_t ToInt(TStateEnum s) { return static_cast<std::int32_t>(s); }

        static CmpResult Compare(TStateEnum current, std::string_view evType, const IDir& dir)
        {
            const State& begin = dir.Begin();
            const bool anyState = begin.IsSpec();
            if (!anyState && begin.FsmState() != current)
            {
                return cmpNone;
            }
            if (dir.AnyEvent())
            {
                return anyState ? cmpAnyStateAnyEvent : cmpStateAnyEvent;
            }
            if (dir.Event() != evType)
            {
                return cmpNone;
            }
            return anyState ? cmpAnyStateEvent : cmpStateEvent;
        }

        // Rows in the order they were added. Best match: the highest score, the earlier row on a
        // tie, an exact (state, class) row at once. First match: the first row that fits.
        IDir* SelectRow(const ManagedList<IDir>& t, std::string_view evType) const
        {
            IDir* best = nullptr;
            CmpResult bestScore = cmpNone;
            for (std::size_t i = 0; i < t.Size(); ++i)
            {
                const CmpResult score = Compare(m_state, evType, *t[i]);
                if (score > bestScore)
                {
                    best = t[i];
                    bestScore = score;
                    if (m_firstMatch || score == cmpStateEvent)
                    {
                        break;
                    }
                }
            }
            return best;
        }

        TStateEnum m_state;
        bool m_firstMatch;
        bool m_closed;
        ChangeStateFn m_onChange;
        NoEventFn m_onNoEvent;
        ManagedList<ManagedList<IDir>> m_tables;
        // The target of the row whose handler is running; empty at all other times.
        std::unique_ptr<State> m_callEndState;
        StateToTextFn m_stateToText;
    };
}  // namespace Utils
