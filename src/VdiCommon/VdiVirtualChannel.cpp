/*
 * Carries packets between a user's thread and a polled channel handle that lives on a second
 * thread. Start launches that thread, whose start function builds the driver; a timer there either
 * tries to open the channel or reads it once. Reports travel back through IDriverToOwner, whose
 * implementation posts each one to the user's thread. A send makes the round trip: posted to the
 * driver, written there, its result posted back. The handle and driver state need no lock because
 * they are touched only on the driver's thread.
 */
#include "VdiCommon/VdiVirtualChannel.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "OxLogV2/Log.h"
#include "OxMeta/OxMetaEnum.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/StatisticElement.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunner.h"

namespace VdiCommon
{
    namespace VdiSrvDetail
    {
        // The driver's state. Break is a state in which ticks do nothing; the driver never enters it.
        OX_SMART_ENUM(DriverState, Unknown, NoHandle, Connected, Break);

        using MsStatistic = Utils::StatisticElement<int, long, unsigned int>;

        // What the driver reports to its owner, from the driver's thread.
        class IDriverToOwner : public Utils::IBasicInterface
        {
        public:
            // The driver gives up; the owner stops the driver's thread.
            virtual void OnBreak() = 0;
            // After an open, usable is true and the size is the handle's nonzero buffer length;
            // after a close the pair is false and 0.
            virtual void OnConnected(bool usable, std::size_t maxPacketSize) = 0;
            // The packet is never empty, and the reference is good only during the call, so an
            // implementation that hands it on must copy it.
            virtual void OnDataReceived(const Utils::ByteArray& packet) = 0;
        };

        // The empty case is answered first, so no average or extreme is asked of a collection
        // without samples.
        std::string StatsText(const MsStatistic& stats)
        {
            if (stats.Empty())
            {
                return "N/A";
            }
            return fmt::format("Avg {} ms; min {} ms; max {} ms; last {} ms; sum {} ms, cnt {}", stats.Average(),
                               stats.Min(), stats.Max(), stats.Last(), stats.Sum(), stats.Count());
        }

        // The steady clock keeps a change of the system time from distorting the result. The cast
        // drops fractions: 1.9 ms counts as 1.
        int ElapsedMs(std::chrono::steady_clock::time_point since)
        {
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
        }

        // Opens, polls and writes the channel on its own message thread, which owns it.
        class Driver : public iCore::MsgObject
        {
        public:
            Driver(iCore::MsgThread& thread, IDriverToOwner& owner, const OxLogV2::Log& parentLog,
                   const CreateChannelFn& createFn, int pollIntervalMs)
                : iCore::MsgObject(thread, OwnedByThread),
                  m_owner(owner),
                  m_log(parentLog, "Driver"),
                  m_createChannelCallback(createFn),
                  m_openStats("", ""),
                  m_readStats("", "")
            {
                RUV_ASSERT_MSG(m_createChannelCallback, "m_createChannelCallback");
                // The state is set before the timer is started, because OnTimer asserts that it is
                // no longer Unknown.
                PutFunctor([this, pollIntervalMs]() {
                    SetState(DriverState::NoHandle);
                    RunDelayed([this]() { OnTimer(); }, pollIntervalMs, true);
                });
            }

            ~Driver() override
            {
                m_log.Add(OxLogV2::g_info, "Try connect stats: {}", StatsText(m_openStats));
                m_log.Add(OxLogV2::g_info, "Read channel stats: {}", StatsText(m_readStats));
                // Releases the handle while m_log, which the factory was given by reference, still
                // exists.
                m_chHandle.reset();
            }

            // resultFn hears the packet's result in every case, on this thread.
            void Send(const Utils::ByteArray& packet, const SendResFn& resultFn)
            {
                // Starting from Failed covers the cases that skip the write: no open handle, or an
                // empty packet, which never reaches the handle.
                SendDataRes result(SendDataRes::Failed);
                if (m_chHandle && !packet.IsEmpty())
                {
                    try
                    {
                        result = m_chHandle->WritePacket(packet);
                    }
                    catch (const std::exception& e)
                    {
                        // A failed write leaves the handle and the state as they are; only a read
                        // that finds the channel closed leads back to NoHandle.
                        m_log.Add(OxLogV2::g_error, L"Channel write failed: {}", Utils::LocaleStringToUnicode(e.what()));
                        result = SendDataRes(SendDataRes::Failed);
                    }
                }
                // Called outside the try block, so an exception from the callback is not mistaken
                // for a failed write.
                resultFn(result);
            }

        private:
            void SetState(DriverState::Value state)
            {
                const DriverState old = m_state;
                m_state = state;
                m_log.Add(OxLogV2::g_info, "State changed: {} -> {}", old.ToString(), m_state.ToString());
            }

            // Does one step per tick. A tick that opens the channel does not read it as well; with
            // a 50 ms interval the first read comes on the next tick, about 50 ms later.
            void OnTimer()
            {
                RUV_ASSERT_MSG(m_state != DriverState::Unknown, "m_state != State::Unknown");
                if (m_state == DriverState::NoHandle)
                {
                    TryOpen();
                }
                else if (m_state == DriverState::Connected)
                {
                    ReadOnce();
                }
            }

            void TryOpen()
            {
                const auto start = std::chrono::steady_clock::now();
                m_chHandle.reset();
                // Held in a local until its buffer length is known, so m_chHandle is filled only
                // on the way to Connected.
                std::unique_ptr<IChannelHandle> handle;
                try
                {
                    handle = m_createChannelCallback(m_log);
                }
                catch (const std::exception& e)
                {
                    m_log.Add(OxLogV2::g_error, L"Channel open failed: {}", Utils::LocaleStringToUnicode(e.what()));
                }
                // Failed attempts are timed too: three refusals followed by a success give a count
                // of 4.
                m_openStats.Add(ElapsedMs(start));
                // The state stays NoHandle and the owner hears nothing, so repeated failures cause
                // no reports.
                if (!handle)
                {
                    return;
                }
                // A channel that carries no byte is no channel: dropped, and tried again next tick.
                const std::size_t buffLen = handle->GetBuffLen();
                if (buffLen == 0)
                {
                    m_log.Add(OxLogV2::g_warning, "Channel opened with buffer length 0; closed, trying again");
                    return;
                }
                // Handle and state are in place before the owner is told, so a send made in answer
                // to the report finds an open channel.
                m_chHandle = std::move(handle);
                m_log.Add(OxLogV2::g_info, "Channel connected");
                SetState(DriverState::Connected);
                m_owner.OnConnected(true, buffLen);
            }

            void ReadOnce()
            {
                // Holds because the handle and the Connected state are set together in TryOpen and
                // given up together below.
                RUV_ASSERT_MSG(m_chHandle, "m_chHandle != 0");
                const auto start = std::chrono::steady_clock::now();
                ChannelRead read;
                try
                {
                    read = m_chHandle->ReadPacket();
                }
                catch (const std::exception& e)
                {
                    m_log.Add(OxLogV2::g_error, L"Channel read failed: {}", Utils::LocaleStringToUnicode(e.what()));
                    // Turns an exception into a closed status, so both kinds of loss take the same
                    // path below.
                    read.m_status = ChannelRead::c_closed;
                }
                // Reads that bring nothing are counted as well, so the average covers idle polls
                // and not just received packets.
                m_readStats.Add(ElapsedMs(start));
                if (read.m_status == ChannelRead::c_closed)
                {
                    // The handle is dropped before the report, and NoHandle makes the next tick
                    // try to open a new one.
                    m_chHandle.reset();
                    SetState(DriverState::NoHandle);
                    m_log.Add(OxLogV2::g_info, "Channel closed");
                    m_owner.OnConnected(false, 0);
                }
                else if (read.m_status == ChannelRead::c_data && !read.m_data.IsEmpty())
                {
                    // Empty packets and unknown status values fall through without a report, and
                    // the channel stays connected.
                    m_owner.OnDataReceived(read.m_data);
                }
            }

            // Outlives the driver, because the owner's destructor ends the driver's thread before
            // its own members go.
            IDriverToOwner& m_owner;
            OxLogV2::Log m_log;
            const CreateChannelFn m_createChannelCallback;
            DriverState m_state;
            std::unique_ptr<IChannelHandle> m_chHandle;
            MsStatistic m_openStats;
            MsStatistic m_readStats;
        };

        // The transport on the user's thread; the driver runs on a thread the transport starts.
        class VdiVirtualChannelImpl : public ILowLevelTransport, public IDriverToOwner, public iCore::MsgObject
        {
        public:
            // NotOwnedByThread leaves the lifetime to the unique_ptr that the caller receives. The
            // needed settings are taken over here, so env itself need not outlive the call.
            explicit VdiVirtualChannelImpl(const VdiServerEnv& env)
                : iCore::MsgObject(env.m_thread, NotOwnedByThread),
                  m_log(env.m_log, "VdiVirtChImpl"),
                  m_events(env.m_events),
                  m_getVdiInfoCallback(env.m_getVdiInfoCallback),
                  m_createHandleCallback(env.m_createHandleCallback),
                  m_pollIntervalMs(env.m_pollIntervalMs)
            {
                RUV_ASSERT(m_pollIntervalMs > 0);
            }

            ~VdiVirtualChannelImpl() override
            {
                CheckContext();
                // Ends the driver's thread; the driver goes with it, and with it every report.
                m_runner.reset();
                m_driver = nullptr;
            }

            // ILowLevelTransport
            void SendPacket(const Utils::ByteArray& packet, const SendResFn& resultFn) override
            {
                CheckContext();
                // True before Start and after OnBreak has been handled. The callback then runs
                // inside this call, whereas otherwise its result arrives later as a posted
                // message.
                if (!m_driver)
                {
                    resultFn(SendDataRes(SendDataRes::Failed));
                    return;
                }
                // The pointer is copied here so that the posted work does not read m_driver, a
                // field of the user's thread, from the driver's thread.
                Driver* driver = m_driver;
                // Packet and callback are captured by value, since the caller's references may be
                // gone when the driver gets to them.
                driver->PutFunctor([this, driver, packet, resultFn]() {
                    driver->Send(packet, [this, resultFn](const SendDataRes& result) {
                        // Brings the result back to the user's thread. Using this from the
                        // driver's thread is valid because the destructor stops that thread first.
                        PutFunctor([resultFn, result]() { resultFn(result); });
                    });
                });
            }

            void Start() override
            {
                CheckContext();
                // A second Start while the runner exists would replace a running driver. Once
                // OnBreak's work has emptied m_runner, the check passes again.
                RUV_ASSERT_MSG(!m_runner, "!m_runner");
                iCore::ThreadRunnerFuncProfile profile;
                profile.m_name = "VdiSrvMsgThread";
                profile.m_priority = Platform::Thread::LowPriority;
                m_runner = std::make_unique<iCore::ThreadRunnerFunc>(profile, [this](iCore::MsgThread& thread) {
                    // Runs on the new thread, so the driver is created on the thread that will own
                    // it.
                    m_driver = new Driver(thread, *this, m_log, m_createHandleCallback, m_pollIntervalMs);
                });
            }

            // IDriverToOwner, on the driver's thread: everything goes on to the user's thread.
            void OnBreak() override
            {
                // Posted, not done here: this runs on the driver's thread, which must not tear
                // down its own runner. Clearing m_driver makes later sends answer Failed.
                PutFunctor([this]() {
                    m_runner.reset();
                    m_driver = nullptr;
                });
            }

            void OnConnected(bool usable, std::size_t maxPacketSize) override
            {
                PutFunctor([this, usable, maxPacketSize]() { m_events.OnConnected(usable, maxPacketSize); });
            }

            void OnDataReceived(const Utils::ByteArray& packet) override
            {
                // The capture copies the packet, because the reference points into a local of the
                // driver's ReadOnce.
                PutFunctor([this, packet]() { m_events.OnDataRecv(packet); });
            }

        private:
            OxLogV2::Log m_log;
            ILowLevelTransportEvents& m_events;
            const VdiServerEnv::GetVdiInfoFn m_getVdiInfoCallback;
            const CreateChannelFn m_createHandleCallback;
            const int m_pollIntervalMs;
            std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
            // Owned by its thread; set by the runner's start function before Start returns.
            Driver* m_driver = nullptr;
        };
    }  // namespace VdiSrvDetail

    void VdiServerEnv::AssertEmpty() const
    {
        // Passes only when both callbacks are set.
        RUV_ASSERT_MSG(m_getVdiInfoCallback, "m_getVdiInfoCallback");
        RUV_ASSERT_MSG(m_createHandleCallback, "m_createHandleCallback");
    }

    std::unique_ptr<ILowLevelTransport> CreateLowLevelTransport(const VdiServerEnv& env)
    {
        // Comes first because calling an empty std::function throws std::bad_function_call.
        env.AssertEmpty();
        // Asked on the caller's thread and outside the try block, so an exception from this
        // callback reaches the caller.
        if (!env.m_getVdiInfoCallback())
        {
            return nullptr;
        }
        try
        {
            return std::make_unique<VdiSrvDetail::VdiVirtualChannelImpl>(env);
        }
        catch (const std::exception& e)
        {
            // The caller gets the same null as without a remote session; this record is what tells
            // the two apart.
            env.m_log.Add(OxLogV2::g_error, L"Failed to init CitrixOxVirtualChannelLLTransport: {}",
                          Utils::LocaleStringToUnicode(e.what()));
            return nullptr;
        }
    }
}  // namespace VdiCommon
