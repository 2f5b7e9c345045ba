/*
 * Drives the table-based state machine Utils::Fsm with a small set of session-like states and
 * events. Rows tie an event class and a source state to a target and a handler; feeding an event
 * picks one row, runs its handler and then changes the state. Handlers and callbacks write to one
 * log in the fixture, and taking the log empties it, so a check sees what happened since the
 * previous one. Rows must be added before the first matching event, since that closes the machine
 * to new ones. Broken rules end the process with SIGTERM and are checked by the death tests.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Platform/PlatformTypeName.h"
#include "TestSupport/TestHelpers.h"
#include "Utils/Fsm.h"
#include "Utils/StringUtils.h"

namespace
{
    // A named scope of its own, so that nothing here meets the names of other test files of the
    // same compilation batch.
    namespace FsmTests
    {
        // Shaped like a session connection's machine: connect, ping, data, disconnect, errors.
        enum St : std::int32_t
        {
            // The numbers appear in the expected logs, as in "change 0->1", and index the array in
            // FsmStateName, so they must stay contiguous from 0 and in the same order as the names
            // there.
            stInitial = 0,
            stWaitConnected = 1,
            stConnected = 2,
            stWaitDisc = 3,
            stWaitTransp = 4,
        };

        // Concrete on purpose: feeding an object of the base class itself must be refused.
        class EvBase : public Utils::FsmBaseEvent
        {
        };

        // Carries no data: rows are chosen by the class of the event, so an empty type is enough
        // to tell events apart.
        class EvConnectCmd : public EvBase
        {
        };

        class EvConnected : public EvBase
        {
        };

        class EvPing : public EvBase
        {
        };

        // Not accepted by EvPing rows: rows match the exact class.
        class EvPingLate : public EvPing
        {
        };

        class EvDiscUserCmd : public EvBase
        {
        };

        class EvRxData : public EvBase
        {
        public:
            explicit EvRxData(std::string data) : m_data(std::move(data)) {}
            // The handler reads this to show that it receives the very event that was fed, with
            // its own class.
            std::string m_data;
        };

        // The value is printed by EvErr, so the order matters to the expected logs: causeTimeout
        // shows up as 1.
        enum Cause
        {
            causeTransp,
            causeTimeout,
            causeWrongHeader,
        };

        class EvErr : public EvBase
        {
        public:
            explicit EvErr(Cause cause) : m_cause(cause) {}
            // Replaces the default log text, which is the bare class name. TypeName and ToJson
            // keep giving the class name.
            std::wstring ToLogString() const override { return L"EvErr cause: " + std::to_wstring(m_cause); }
            bool IsEvError() const override { return true; }
            Cause m_cause;
        };
        using TestFsm = Utils::Fsm<EvBase, St>;
        using Utils::FsmSpecState::_AnyState_;
        using Utils::FsmSpecState::_DynamicState_;
        using Utils::FsmSpecState::_SameState_;

        // The standard-error pattern of the hard assertion with exactly this message.
        std::string FsmFatal(const std::string& message)
        {
            // The messages contain brackets, parentheses and dots, which a death-test pattern
            // would otherwise read as regex syntax.
            return TestSupport::AssertionText(TestSupport::RegexLiteral(message));
        }

        std::string FsmStateName(St s)
        {
            // Indexed directly by the state's value, so s must be one of the five declared states.
            static const char* const names[] = {"stInitial", "stWaitConnected", "stConnected", "stWaitDisc",
                                                "stWaitTransp"};
            return names[s];
        }

        // A machine whose callbacks and handlers write to one log, in call order.
        class FsmTest : public testing::Test
        {
        protected:
            // Replaces the machine together with its rows. The callbacks read m_fsm when they are
            // called, which works because the constructor does not call them: m_fsm is assigned
            // after the new machine is complete. With firstMatch the order of the rows decides
            // instead of their scores.
            void Make(St initial, bool firstMatch = false)
            {
                m_fsm.reset(new TestFsm(
                    initial, firstMatch,
                    [this](const EvBase& ev) {
                        Note("no " + Utils::WstringToUtf8(ev.ToLogString()) + " in " +
                             std::to_string(m_fsm->GetState()));
                    },
                    [this](St from, St to) {
                        // The last number comes from the machine and not from "to", so "change
                        // 0->1 now 1" proves that the state had already been switched when the
                        // callback ran.
                        Note("change " + std::to_string(from) + "->" + std::to_string(to) + " now " +
                             std::to_string(m_fsm->GetState()));
                    }));
            }

            // The rows added in these tests land in table 0. The death tests show that index 1 is
            // out of range.
            void Feed(const EvBase& ev) { m_fsm->DoEvent(ev, Utils::FsmTable(0)); }

            void Note(const std::string& line) { m_log.push_back(line); }

            // The log since the last call.
            std::vector<std::string> Take()
            {
                std::vector<std::string> log;
                // Swapping empties m_log as it hands the notes over; otherwise the next check
                // would see the old ones again.
                log.swap(m_log);
                return log;
            }

            // The client side of a session: the rows a connection declares, in its order.
            void MakeClient()
            {
                Make(stInitial);
                // This row and the next share an event class but differ in source state, so they
                // are not duplicates. Their handlers take no argument, while the one for
                // EvConnected takes the event.
                m_fsm->Add<EvConnectCmd>(stInitial, stWaitConnected, [this] { Note("start session"); });
                m_fsm->Add<EvConnectCmd>(stWaitTransp, stWaitConnected, [this] { Note("start session"); });
                m_fsm->Add<EvConnected>(stWaitConnected, stConnected, [this](const EvConnected&) { Note("up"); });
                // With _SameState_ the handler runs and the state stays, so the change callback is
                // not called and this row leaves no trace in the log.
                m_fsm->Add<EvPing>(stConnected, _SameState_, [] {});
                m_fsm->Add<EvRxData>(stConnected, _SameState_,
                                     [this](const EvRxData& ev) { Note("data " + ev.m_data); });
                m_fsm->Add<EvDiscUserCmd>(stConnected, stWaitDisc, [this] { Note("disc"); });
                // A dynamic target leaves the choice to the handler. A timeout in state 1 returns
                // without SetState and stays there; otherwise a transport error goes to 4 and the
                // remaining causes go to 0. Calling SetState here is allowed only because of the
                // dynamic target.
                m_fsm->Add<EvErr>(_AnyState_, _DynamicState_, [this](const EvErr& ev) {
                    if (ev.m_cause == causeTimeout && m_fsm->GetState() == stWaitConnected)
                    {
                        Note("retry connect");
                        return;
                    }
                    Note("restart");
                    m_fsm->SetState(ev.m_cause == causeTransp ? stWaitTransp : stInitial);
                });
            }

            // Held by pointer so that a test can replace the machine or destroy it halfway
            // through.
            std::unique_ptr<TestFsm> m_fsm;
            std::vector<std::string> m_log;
        };

        using FsmLog = std::vector<std::string>;

        TEST_F(FsmTest, ClientConnectsExchangesAndRecovers)
        {
            MakeClient();
            EXPECT_EQ(m_fsm->GetState(), stInitial);

            Feed(EvConnectCmd());
            // The handler runs first and the state changes after it, hence "start session" before
            // the change note.
            EXPECT_EQ(Take(), (FsmLog{"start session", "change 0->1 now 1"}));
            Feed(EvConnected());
            Feed(EvPing());
            Feed(EvRxData("abc"));
            // The ping leaves nothing here, because its handler is empty and its row keeps the
            // state.
            EXPECT_EQ(Take(), (FsmLog{"up", "change 1->2 now 2", "data abc"}));

            // No row for a connect command while connected.
            Feed(EvConnectCmd());
            // An event without a fitting row is not an error: it goes to the no-event callback and
            // the state is kept.
            EXPECT_EQ(Take(), (FsmLog{"no EvConnectCmd in 2"}));
            EXPECT_EQ(m_fsm->GetState(), stConnected);

            // An error in any state; the handler decides where to go.
            Feed(EvErr(causeWrongHeader));
            // The change note comes from SetState inside the handler, and the machine adds no
            // second one when the handler returns.
            EXPECT_EQ(Take(), (FsmLog{"restart", "change 2->0 now 0"}));
            Feed(EvConnectCmd());
            Feed(EvErr(causeTimeout));
            // "retry connect" has no change note after it, since the handler returned without
            // setting a state.
            EXPECT_EQ(Take(), (FsmLog{"start session", "change 0->1 now 1", "retry connect"}));
            EXPECT_EQ(m_fsm->GetState(), stWaitConnected);

            // The second connect row, from another state.
            Feed(EvErr(causeTransp));
            Feed(EvConnectCmd());
            EXPECT_EQ(Take(), (FsmLog{"restart", "change 1->4 now 4", "start session", "change 4->1 now 1"}));

            Feed(EvConnected());
            Feed(EvDiscUserCmd());
            EXPECT_EQ(Take(), (FsmLog{"up", "change 1->2 now 2", "disc", "change 2->3 now 3"}));
        }

        TEST_F(FsmTest, RowForTheCurrentStateOutranksAnEarlierAnyStateRow)
        {
            Make(stConnected);
            // Both rows fit in state 2, and the second wins although it was added later, because
            // an exact source state outranks _AnyState_. In state 0 only this one fits, so the
            // second error logs "any".
            m_fsm->Add<EvErr>(_AnyState_, _SameState_, [this] { Note("any"); });
            m_fsm->Add<EvErr>(stConnected, stInitial, [this] { Note("connected"); });

            Feed(EvErr(causeTimeout));
            EXPECT_EQ(Take(), (FsmLog{"connected", "change 2->0 now 0"}));
            Feed(EvErr(causeTimeout));
            EXPECT_EQ(Take(), (FsmLog{"any"}));
        }

        // Row selection by score, in both modes. Each row's handler reports its index.
        enum FsmRowEvent
        {
            rowAnyEvent,
            rowPing,
            rowRxData,
        };

        struct FsmRowSpec
        {
            bool anyState;  // else from stConnected
            FsmRowEvent event;
        };

        struct FsmSelectCase
        {
            const char* name;
            // When true, the first row that fits in order of adding is taken; when false, the most
            // specific one.
            bool firstMatch;
            std::vector<FsmRowSpec> rows;
            // The machine is created in this state, and the event is fed to it there.
            St state;
            FsmRowEvent fed;       // rowAnyEvent feeds an EvPingLate, which no class row accepts
            const char* expected;  // "row <index>" or the no-event callback's note
        };

        TEST_F(FsmTest, RowSelectionFollowsTheScores)
        {
            // The rows run from least to most specific, so by score the highest fitting index
            // wins, and with first match the lowest does.
            const std::vector<FsmRowSpec> allKinds = {
                {true, rowAnyEvent}, {false, rowAnyEvent}, {true, rowPing}, {false, rowPing}};
            // For a ping in state 0, rows 0 and 2 fit, and row 2 wins. For EvRxData in state 2,
            // rows 0 and 1 fit, and row 1 wins. A ping in state 2 fits all four, which gives row 3
            // by score and row 0 by first match.
            const std::vector<FsmSelectCase> cases = {
                {"exact class and state wins", false, allKinds, stConnected, rowPing, "row 3"},
                {"exact class from any state beats any class", false, allKinds, stInitial, rowPing, "row 2"},
                {"any class from the state beats any class from any state", false, allKinds, stConnected, rowRxData,
                 "row 1"},
                {"any class from any state as the last resort", false, allKinds, stInitial, rowRxData, "row 0"},
                {"a derived class is not its base", false, {{false, rowPing}, {true, rowPing}}, stConnected,
                 rowAnyEvent, "no EvPingLate in 2"},
                {"first match takes the first row that fits", true, allKinds, stConnected, rowPing, "row 0"},
                {"first match skips rows that do not fit", true,
                 {{false, rowRxData}, {true, rowRxData}, {false, rowPing}}, stConnected, rowPing, "row 2"},
                {"first match without a fitting row", true, {{false, rowRxData}}, stInitial, rowPing, "no EvPing in 0"},
            };
            for (const FsmSelectCase& c : cases)
            {
                SCOPED_TRACE(c.name);
                // Each case needs a new machine: the rows of the previous case would still be
                // there, and its event may have closed the machine.
                Make(c.state, c.firstMatch);
                for (std::size_t i = 0; i < c.rows.size(); ++i)
                {
                    // The two constants belong to different enum types, so both branches are
                    // converted to State to give the conditional one type.
                    const TestFsm::State source =
                        c.rows[i].anyState ? TestFsm::State(_AnyState_) : TestFsm::State(stConnected);
                    const std::string note = "row " + std::to_string(i);
                    // The note is copied into the handler, because the handler runs after this
                    // loop pass has ended and its local string is gone.
                    auto handler = [this, note] { Note(note); };
                    // The event class is a template argument and must be known at compile time, so
                    // the switch turns the table's value into a type.
                    switch (c.rows[i].event)
                    {
                    case rowAnyEvent:
                        m_fsm->Add<Utils::FsmAnyEvent>(source, _SameState_, handler);
                        break;
                    case rowPing:
                        m_fsm->Add<EvPing>(source, _SameState_, handler);
                        break;
                    case rowRxData:
                        m_fsm->Add<EvRxData>(source, _SameState_, handler);
                        break;
                    }
                }
                switch (c.fed)
                {
                case rowAnyEvent:
                    Feed(EvPingLate());
                    break;
                case rowPing:
                    Feed(EvPing());
                    break;
                case rowRxData:
                    Feed(EvRxData("x"));
                    break;
                }
                // A single expected entry also shows that one row runs per event and, as the rows
                // keep the state, that no change is reported.
                EXPECT_EQ(Take(), (FsmLog{c.expected}));
            }
        }

        TEST_F(FsmTest, AnyEventRowHandlerReceivesTheEvent)
        {
            Make(stConnected);
            // A row for any event gets the base class, yet the virtual call still gives the text
            // of the event that was fed: causeTimeout is 1, hence "EvErr cause: 1".
            m_fsm->Add<Utils::FsmAnyEvent>(_AnyState_, _SameState_,
                                           [this](const EvBase& ev) { Note(Utils::WstringToUtf8(ev.ToLogString())); });
            Feed(EvErr(causeTimeout));
            EXPECT_EQ(Take(), (FsmLog{"EvErr cause: 1"}));
        }

        TEST_F(FsmTest, UnmatchedEventWithoutCallbacksChangesNothing)
        {
            // Both callbacks are empty, so the machine has to do without them, first for an
            // unmatched event and then for a real change of state.
            TestFsm fsm(stInitial, false, TestFsm::NoEventFn(), TestFsm::ChangeStateFn());
            int handled = 0;
            fsm.Add<EvConnectCmd>(stInitial, stWaitConnected, [&handled] { ++handled; });

            fsm.DoEvent(EvPing(), Utils::FsmTable(0));
            EXPECT_EQ(fsm.GetState(), stInitial);
            EXPECT_EQ(handled, 0);

            fsm.DoEvent(EvConnectCmd(), Utils::FsmTable(0));
            EXPECT_EQ(fsm.GetState(), stWaitConnected);
            EXPECT_EQ(handled, 1);
        }

        TEST_F(FsmTest, TargetEqualToSourceRunsTheHandlerWithoutAChange)
        {
            Make(stConnected);
            // Naming the source as the target acts like _SameState_: the handler runs and no
            // change is reported.
            m_fsm->Add<EvPing>(stConnected, stConnected, [this] { Note("ping"); });
            Feed(EvPing());
            EXPECT_EQ(Take(), (FsmLog{"ping"}));
            EXPECT_EQ(m_fsm->GetState(), stConnected);
        }

        TEST_F(FsmTest, SetStateOutsideEventsCallsBackOnRealChangesOnly)
        {
            Make(stInitial);
            // Creating the machine does not report its initial state as a change.
            EXPECT_TRUE(Take().empty());
            // Of the four calls, 0 to 0 and 3 to 3 change nothing and stay silent, which leaves
            // the two notes expected below.
            m_fsm->SetState(stInitial);
            m_fsm->SetState(stWaitDisc);
            m_fsm->SetState(stWaitDisc);
            m_fsm->SetState(stConnected);
            EXPECT_EQ(Take(), (FsmLog{"change 0->3 now 3", "change 3->2 now 2"}));

            // Also after the machine is closed.
            m_fsm->Add<EvPing>(stConnected, _SameState_, [] {});
            // The first event closes the machine to new rows, but SetState outside a handler keeps
            // working.
            Feed(EvPing());
            m_fsm->SetState(stInitial);
            EXPECT_EQ(Take(), (FsmLog{"change 2->0 now 0"}));
        }

        TEST_F(FsmTest, DynamicHandlerReportsEachRealChangeWhileItRuns)
        {
            Make(stConnected);
            // The change callback runs inside SetState, so "between" falls between the two notes.
            // The first call, from 2 to 2, is silent, and no summary change from 2 to 0 follows at
            // the end.
            m_fsm->Add<EvErr>(_AnyState_, _DynamicState_, [this] {
                m_fsm->SetState(stConnected);
                m_fsm->SetState(stWaitDisc);
                Note("between");
                m_fsm->SetState(stInitial);
            });
            Feed(EvErr(causeTimeout));
            EXPECT_EQ(Take(), (FsmLog{"change 2->3 now 3", "between", "change 3->0 now 0"}));
            EXPECT_EQ(m_fsm->GetState(), stInitial);
        }

        TEST_F(FsmTest, TargetSetRowEndsInOneOfItsStates)
        {
            Make(stConnected);
            // With a list of states as the target, the handler picks one through SetState and must
            // leave the machine in a listed state when it returns.
            m_fsm->Add<EvErr>(stConnected, TestFsm::State{stInitial, stWaitTransp}, [this](const EvErr& ev) {
                m_fsm->SetState(ev.m_cause == causeTransp ? stWaitTransp : stInitial);
            });
            // This handler sets nothing. The event is accepted because the current state, 4, is
            // itself in the list; the death tests cover the case where it is not.
            m_fsm->Add<EvErr>(stWaitTransp, TestFsm::State{stWaitTransp, stInitial}, [] {});

            Feed(EvErr(causeTransp));
            EXPECT_EQ(Take(), (FsmLog{"change 2->4 now 4"}));
            // Leaving the state as it is, when it is in the set.
            Feed(EvErr(causeTimeout));
            EXPECT_EQ(m_fsm->GetState(), stWaitTransp);
            EXPECT_TRUE(Take().empty());
        }

        TEST_F(FsmTest, ThrowingHandlerLeavesTheMachineReady)
        {
            Make(stInitial);
            // The machine would move to state 1 only after the handler returns, so the exception
            // leaves it in state 0.
            m_fsm->Add<EvConnectCmd>(stInitial, stWaitConnected, [] { throw std::runtime_error("no transport"); });
            // A state set before the exception stays set: there is no way back to state 0, and the
            // change has already been reported.
            m_fsm->Add<EvErr>(_AnyState_, _DynamicState_, [this] {
                m_fsm->SetState(stWaitTransp);
                throw std::runtime_error("half way");
            });
            m_fsm->Add<EvPing>(stWaitTransp, _SameState_, [this] { Note("ping"); });

            // The exception passes through DoEvent to the caller, so whoever feeds events has to
            // expect what the handlers throw.
            EXPECT_THROW(Feed(EvConnectCmd()), std::runtime_error);
            EXPECT_EQ(m_fsm->GetState(), stInitial);
            EXPECT_THROW(Feed(EvErr(causeTransp)), std::runtime_error);
            EXPECT_EQ(m_fsm->GetState(), stWaitTransp);
            EXPECT_EQ(Take(), (FsmLog{"change 0->4 now 4"}));

            // Out of the handler window again: events are taken and SetState is free.
            Feed(EvPing());
            m_fsm->SetState(stConnected);
            EXPECT_EQ(Take(), (FsmLog{"ping", "change 4->2 now 2"}));
        }

        TEST_F(FsmTest, EventsFedFromCallbacksOutsideHandlersRunAtOnce)
        {
            Make(stInitial);
            // Replaces the machine from Make with one whose callbacks feed further events. Both
            // callbacks run outside a handler here, so nested feeding is allowed and finishes
            // before the outer Feed returns.
            m_fsm.reset(new TestFsm(
                stInitial, false,
                [this](const EvBase& ev) {
                    Note("no " + Utils::WstringToUtf8(ev.TypeName()));
                    Feed(EvConnectCmd());
                },
                [this](St from, St to) {
                    Note("change " + std::to_string(from) + "->" + std::to_string(to));
                    // Without this condition the change to state 2 would feed EvConnected again.
                    // No row fits there, so the no-event callback would feed EvConnectCmd, which
                    // has no row either, and the two would call each other without end.
                    if (to == stWaitConnected)
                    {
                        Feed(EvConnected());
                    }
                }));
            m_fsm->Add<EvConnectCmd>(stInitial, stWaitConnected, [this] { Note("start"); });
            m_fsm->Add<EvConnected>(stWaitConnected, stConnected, [this] { Note("up"); });

            Feed(EvPing());
            // The unmatched ping leads to the connect command, whose change to state 1 feeds
            // EvConnected, which ends in state 2, all within the one Feed above.
            EXPECT_EQ(Take(), (FsmLog{"no EvPing", "start", "change 0->1", "up", "change 1->2"}));
            EXPECT_EQ(m_fsm->GetState(), stConnected);
        }

        TEST_F(FsmTest, RowsAndTheirHandlersGoWithTheMachine)
        {
            auto token = std::make_shared<int>(0);
            Make(stInitial);
            m_fsm->Add<EvPing>(stInitial, _SameState_, [token] {});
            m_fsm->Add<EvErr>(_AnyState_, stInitial, [token] {});
            // One reference is held here and one by each of the two handlers, so no further copies
            // are left over from adding the rows.
            EXPECT_EQ(token.use_count(), 3);
            m_fsm.reset();
            // Destroying the machine releases both handlers, and the empty log shows that it calls
            // no callback on the way.
            EXPECT_EQ(token.use_count(), 1);
            EXPECT_TRUE(Take().empty());
        }

        TEST(FsmBaseEventTest, TextFormsNameTheClassWithoutItsScopes)
        {
            EXPECT_EQ(EvPing().TypeName(), L"EvPing");
            EXPECT_EQ(EvPing().ToLogString(), L"EvPing");
            EXPECT_EQ(EvPing().ToJson(), L"{\"typename\":\"EvPing\"}");
            EXPECT_FALSE(EvPing().IsEvError());

            const EvErr err(causeTimeout);
            // Going through the base reference checks that the texts follow the object's real
            // class and not the type of the reference.
            const Utils::FsmBaseEvent& base = err;
            EXPECT_EQ(base.TypeName(), L"EvErr");
            EXPECT_EQ(base.ToLogString(), L"EvErr cause: 1");
            EXPECT_EQ(base.ToJson(), L"{\"typename\":\"EvErr\"}");
            EXPECT_TRUE(base.IsEvError());
        }

        TEST(FsmStateTest, TextsAndSwitchRules)
        {
            const TestFsm::StateToTextFn names = FsmStateName;
            EXPECT_EQ(TestFsm::State(stWaitDisc).ToString(names), "stWaitDisc");
            // Without a naming function a state prints as its number, while the special states
            // have texts of their own.
            EXPECT_EQ(TestFsm::State(stWaitDisc).ToString(TestFsm::StateToTextFn()), "3");
            EXPECT_EQ(TestFsm::State(_AnyState_).ToString(names), "_AnyState_");
            EXPECT_EQ(Utils::FsmSpecState::FsmEnumToString(_DynamicState_), "_DynamicState_");
            EXPECT_EQ(Utils::FsmSpecState::FsmEnumToString(_SameState_), "_SameState_");
            EXPECT_TRUE(Utils::FsmSpecState::VerifyFsmEnum(_SameState_));
            // The value 3 is not one of the enum's own, and this check merely answers false.
            // Building a state from it ends the process, as the last test shows.
            EXPECT_FALSE(Utils::FsmSpecState::VerifyFsmEnum(static_cast<Utils::FsmSpecState::Enum>(3)));
            EXPECT_EQ(Utils::FsmTable(0).Index(), 0);

            // Who may set the state while a handler of a row with this target runs.
            EXPECT_TRUE(TestFsm::State(_DynamicState_).CanSwitchTo(stWaitDisc));
            EXPECT_FALSE(TestFsm::State(_SameState_).CanSwitchTo(stWaitDisc));
            // A fixed target may not be set by the handler, not even to that same state, because
            // the machine makes the switch itself.
            EXPECT_FALSE(TestFsm::State(stWaitDisc).CanSwitchTo(stWaitDisc));
            // The extra parentheses keep the comma inside the braces from splitting the macro's
            // arguments.
            EXPECT_TRUE((TestFsm::State{stInitial, stWaitDisc}.CanSwitchTo(stWaitDisc)));
            EXPECT_FALSE((TestFsm::State{stInitial, stWaitDisc}.CanSwitchTo(stConnected)));
            // A list with one entry counts as a single state.
            EXPECT_TRUE(TestFsm::State{stInitial}.FsmStateSingle());
        }

        // Every broken rule of the machine ends the process.
        class FsmDeathTest : public FsmTest
        {
        protected:
            // Runs before each test body and gives it a machine in state 2 without rows, so a test
            // decides itself what is declared before the breach.
            void SetUp() override { Make(stConnected); }
        };

        TEST_F(FsmDeathTest, DeclarationBreaches)
        {
            m_fsm->Add<EvPing>(stConnected, _SameState_, [] {});
            // The raw typeid name depends on the compiler, so the expected message is built with
            // the platform's own formatting.
            const std::string ping = Platform::FormatTypeidName(typeid(EvPing).name());
            // The event class and the source state make a duplicate; the different target does not
            // help. The statement runs in a child process, so the machine here keeps just the
            // first row.
            EXPECT_EXIT(m_fsm->Add<EvPing>(stConnected, stInitial, [] {}), testing::KilledBySignal(SIGTERM),
                        FsmFatal("Dublicate [ev, state] as [" + ping + ", 2]"));
            // Both rows are added inside the child, so the pair has to be complete within this
            // statement.
            EXPECT_EXIT(
                {
                    m_fsm->Add<EvPing>(stWaitDisc, stInitial, [] {});
                    m_fsm->Add<EvPing>(stWaitDisc, _SameState_, [] {});
                },
                testing::KilledBySignal(SIGTERM), FsmFatal("Dublicate [ev, state] as [" + ping + ", 3]"));
            // A naming function puts "stWaitDisc" in the message where the case above prints 3.
            // The any-state row in between is accepted, since it is a different source from
            // stWaitDisc.
            EXPECT_EXIT(
                {
                    TestFsm named(stInitial, false, TestFsm::NoEventFn(), TestFsm::ChangeStateFn(), FsmStateName);
                    named.Add<EvErr>(stWaitDisc, stInitial, [] {});
                    named.Add<EvErr>(_AnyState_, stInitial, [] {});
                    named.Add<EvErr>(stWaitDisc, stInitial, [] {});
                },
                testing::KilledBySignal(SIGTERM),
                FsmFatal("Dublicate [ev, state] as [" + Platform::FormatTypeidName(typeid(EvErr).name()) +
                         ", stWaitDisc]"));
            // _SameState_ has no meaning as a source; of the special states, _AnyState_ is the one
            // accepted there.
            EXPECT_EXIT(m_fsm->Add<EvErr>(_SameState_, stInitial, [] {}), testing::KilledBySignal(SIGTERM),
                        FsmFatal("begin.SpecState() == FsmSpecState::_AnyState_"));
            // A source is one state or _AnyState_; lists are for targets.
            EXPECT_EXIT(m_fsm->Add<EvErr>(TestFsm::State{stConnected, stWaitDisc}, stInitial, [] {}),
                        testing::KilledBySignal(SIGTERM), FsmFatal("begin.FsmStateSingle()"));
            EXPECT_EXIT(m_fsm->Add<EvErr>(stConnected, _AnyState_, [] {}), testing::KilledBySignal(SIGTERM),
                        FsmFatal("end.SpecState() != FsmSpecState::_AnyState_"));

            // Feeding closes the machine for good, so this step comes after the other declaration
            // checks, which would otherwise fail on the closed machine instead.
            Feed(EvPing());
            EXPECT_EXIT(m_fsm->Add<EvErr>(stConnected, stInitial, [] {}), testing::KilledBySignal(SIGTERM),
                        FsmFatal("!m_closed"));
        }

        TEST_F(FsmDeathTest, FeedingBreaches)
        {
            // Has to come before the first Add, since a machine without rows has no table to look
            // in.
            EXPECT_EXIT(Feed(EvPing()), testing::KilledBySignal(SIGTERM), FsmFatal("m_tables.Size() > 0"));

            // This handler feeds an event while it is itself running, which is forbidden. It stays
            // dormant until the ping is fed further down.
            m_fsm->Add<EvPing>(stConnected, _SameState_, [this] { Feed(EvPing()); });
            m_fsm->Add<EvErr>(_AnyState_, _DynamicState_, [this] { m_fsm->SetState(stInitial); });
            // An event must be of a class derived from the base, as rows go by the exact class and
            // the base names no event.
            EXPECT_EXIT(Feed(EvBase()), testing::KilledBySignal(SIGTERM), FsmFatal("evType != typeid(TEvent).name()"));
            EXPECT_EXIT(m_fsm->DoEvent(EvErr(causeTimeout), Utils::FsmTable(-1)), testing::KilledBySignal(SIGTERM),
                        FsmFatal("m_index >= 0"));
            EXPECT_EXIT(m_fsm->DoEvent(EvErr(causeTimeout), Utils::FsmTable(1)), testing::KilledBySignal(SIGTERM),
                        FsmFatal("index < m_list.size()"));
            EXPECT_EXIT(Feed(EvPing()), testing::KilledBySignal(SIGTERM), FsmFatal("FSM recursive!"));

            // A change callback run by a handler's SetState is still inside the handler.
            m_fsm.reset(new TestFsm(stConnected, false, TestFsm::NoEventFn(), [this](St, St) { Feed(EvPing()); }));
            // The path to the breach is handler, SetState, change callback, Feed, with the handler
            // still running at the end.
            m_fsm->Add<EvErr>(_AnyState_, _DynamicState_, [this] { m_fsm->SetState(stInitial); });
            // Fits the nested ping in either state, so a missing row cannot be what stops the
            // machine.
            m_fsm->Add<EvPing>(_AnyState_, _SameState_, [] {});
            EXPECT_EXIT(Feed(EvErr(causeTimeout)), testing::KilledBySignal(SIGTERM), FsmFatal("FSM recursive!"));
        }

        TEST_F(FsmDeathTest, HandlerStateBreaches)
        {
            m_fsm->Add<EvPing>(stConnected, _SameState_, [this] { m_fsm->SetState(stInitial); });
            m_fsm->Add<EvDiscUserCmd>(stConnected, stWaitDisc, [this] { m_fsm->SetState(stConnected); });
            // The handler sets nothing and the machine stays in state 2, which is not among the
            // listed targets 0 and 4.
            m_fsm->Add<EvErr>(stConnected, TestFsm::State{stInitial, stWaitTransp}, [] {});
            m_fsm->Add<EvRxData>(stConnected, TestFsm::State{stInitial, stWaitTransp},
                                 [this] { m_fsm->SetState(stWaitDisc); });
            // Raised inside SetState, so a forbidden state is stopped before the machine takes it
            // on: any state for a kept or fixed target, and state 3 for the list of 0 and 4.
            const std::string mayNotSet = FsmFatal("m_callEndState->CanSwitchTo(newState)");
            EXPECT_EXIT(Feed(EvPing()), testing::KilledBySignal(SIGTERM), mayNotSet);
            // Even to the current state.
            EXPECT_EXIT(Feed(EvDiscUserCmd()), testing::KilledBySignal(SIGTERM), mayNotSet);
            EXPECT_EXIT(Feed(EvRxData("x")), testing::KilledBySignal(SIGTERM), mayNotSet);
            // This breach is found by another check, made once the handler has returned, because
            // no SetState call took place that could have been refused.
            EXPECT_EXIT(Feed(EvErr(causeTimeout)), testing::KilledBySignal(SIGTERM),
                        FsmFatal("e.StateIn( GetState() )"));
        }

        TEST(FsmStateDeathTest, StateBreaches)
        {
            const auto invalid = static_cast<Utils::FsmSpecState::Enum>(3);
            EXPECT_EXIT(TestFsm::State{invalid}, testing::KilledBySignal(SIGTERM),
                        FsmFatal("FsmSpecState::VerifyFsmEnum(val)"));
            EXPECT_EXIT(Utils::FsmSpecState::FsmEnumToString(invalid), testing::KilledBySignal(SIGTERM), FsmFatal("3"));
            // The kind of a state must be known before it is read: an ordinary state has no
            // special value to give, and a list has no single state.
            EXPECT_EXIT(TestFsm::State(stInitial).SpecState(), testing::KilledBySignal(SIGTERM), FsmFatal("m_isSpec"));
            EXPECT_EXIT((TestFsm::State{stInitial, stConnected}.FsmState()), testing::KilledBySignal(SIGTERM),
                        FsmFatal("FsmStateSingle()"));
            // A special state carries no list of states, so asking whether a state is in it is
            // refused, just as building a state from an empty list is.
            EXPECT_EXIT(TestFsm::State(_SameState_).StateIn(stInitial), testing::KilledBySignal(SIGTERM),
                        FsmFatal("m_fsmStates.size() > 0"));
            EXPECT_EXIT(TestFsm::State(std::initializer_list<St>{}), testing::KilledBySignal(SIGTERM),
                        FsmFatal("m_fsmStates.size() > 0"));
            EXPECT_EXIT(Utils::FsmTable(-1).Index(), testing::KilledBySignal(SIGTERM), FsmFatal("m_index >= 0"));
        }
    }  // namespace FsmTests
}  // namespace
