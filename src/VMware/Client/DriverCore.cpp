#include "VMware/Client/DriverCore.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <fmt/format.h>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogTag.h"
#include "Platform/PlatformExit.h"
#include "Platform/PlatformTypeName.h"
#include "RUV/ErrorsSubsystem.h"
#include "Utils/BoundedQueue.h"
#include "Utils/ByteArray.h"
#include "Utils/DropTally.h"
#include "Utils/FuncRAII.h"
#include "Utils/OutsideCall.h"
#include "Utils/SteadyMs.h"
#include "VMware/Client/ChunkReassembler.h"
#include "VMware/Shared/Constants.h"
#include "VMware/Shared/VChannelApi.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunner.h"

namespace VMware
{
    namespace Client
    {
        namespace DriverCoreDetail
        {
            namespace Constants = VMware::Shared::Constants;

            // Received messages posted to the channel transport's thread and not yet taken there.
            // The hosted side may send faster than that thread works off; beyond the bound a
            // message is dropped, counted and logged as an Error (the session above then sees a
            // gap in its packet numbers and starts over). About 5 MiB of memory at most.
            constexpr Utils::QueueLimits c_receivedLimits{4096, 4 * 1024 * 1024};

            // The room one posted message takes in the budget, given back when the message goes
            // (run, or deleted unrun with its transport or its thread).
            class ReceivedSlot
            {
            public:
                ReceivedSlot(std::shared_ptr<Utils::QueueBudget> budget, std::size_t size)
                    : m_budget(std::move(budget)), m_size(size)
                {
                }
                ~ReceivedSlot() { m_budget->Give(m_size); }
                ReceivedSlot(const ReceivedSlot&) = delete;
                ReceivedSlot& operator=(const ReceivedSlot&) = delete;

            private:
                const std::shared_ptr<Utils::QueueBudget> m_budget;
                const std::size_t m_size;
            };

            // Set on a channel transport's thread while its write is inside the client.
            thread_local bool t_insideOwnWrite = false;

            // Objects that a thread left behind may still use: kept, never destroyed, until the
            // process ends (the list itself is never destroyed either).
            template <class T>
            void KeepForGood(T object)
            {
                static std::mutex& mutex = *new std::mutex;
                static std::vector<std::shared_ptr<void>>& kept = *new std::vector<std::shared_ptr<void>>;
                auto held = std::make_shared<T>(std::move(object));
                std::lock_guard<std::mutex> lock(mutex);
                kept.push_back(std::move(held));
            }

            // On the process's main thread, once the exit handler is armed (below).
            void ArmOnMainThread();

            // The writes "Send data list isn't empty" means: listed, those among them whose result
            // the client gave (on its way to the channel transport), and the rest.
            std::string PendingWritesText(std::size_t listed, std::size_t answered)
            {
                answered = std::min(answered, listed);
                return fmt::format("{} write(s) listed, {} of them neither completed nor cancelled by the client",
                                   listed, listed - answered);
            }

            // The driver's face toward the channel transport. Each call only posts a message to the
            // transport's thread and returns; called under the driver's mutex.
            class IChannelListener
            {
            public:
                virtual void OnConnectedImpl(bool connected) = 0;
                // slot: held until the posted message goes.
                virtual void OnPacketReceived(const Utils::ByteArray& packet,
                                              const std::shared_ptr<const ReceivedSlot>& slot) = 0;
                virtual void OnPacketWriteResult(std::uint32_t event, void* userData) = 0;

            protected:
                ~IChannelListener() = default;
            };

            // One pending write: the bytes stay alive while the client may read them, the result
            // goes to the transport that wrote them (a transport that is gone hears nothing), whose
            // message of the result calls m_resultFn, the caller's own.
            struct DataToSend
            {
                Utils::ByteArray m_data;
                VdiCommon::SendResFn m_resultFn;
                const IChannelListener* m_owner;
            };

            // The objects the plug-in made at start-up, destroyed last first, once.
            class ClientObjects
            {
            public:
                explicit ClientObjects(const OxLogV2::Log& parent) : m_log(parent, "ClientObjects") {}

                void Add(std::unique_ptr<Utils::IVirtualDestroy> object)
                {
                    RUV_ASSERT(object != nullptr);
                    std::unique_lock<std::mutex> lock(m_mutex);
                    if (m_clear)
                    {
                        lock.unlock();
                        m_log.Add(OxLogV2::g_warning, "Object {} added after the clear; destroyed at once",
                                  TypeName(*object));
                        object.reset();
                        return;
                    }
                    if (!m_bound)
                    {
                        m_bound = std::this_thread::get_id();
                    }
                    const bool onBoundThread = *m_bound == std::this_thread::get_id();
                    if (onBoundThread)
                    {
                        m_arr.push_back(std::move(object));
                    }
                    lock.unlock();
                    RUV_ASSERT_MSG(onBoundThread, "m_threadChecker.Current()");
                }

                // On the thread that reports the plug-in's end. A later end (the client's
                // termination after its disconnect) finds nothing left; only a repeated one of the
                // same kind is worth a Warning.
                void DoClear(bool quietWhenCleared)
                {
                    std::vector<std::unique_ptr<Utils::IVirtualDestroy>> objects;
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        if (m_clear)
                        {
                            if (!quietWhenCleared)
                            {
                                m_log.Add(OxLogV2::g_warning, "multiple clear");
                            }
                            return;
                        }
                        if (m_bound && *m_bound != std::this_thread::get_id())
                        {
                            m_log.Add(OxLogV2::g_info, "Clearing {} obj on a thread other than the one that added them",
                                      m_arr.size());
                        }
                        m_clear = true;
                        m_bound.reset();
                        objects.swap(m_arr);
                    }
                    DestroyLastFirst(objects);
                }

                // At the process's end (or the driver's replacement), on any thread.
                void DelayedCleanup()
                {
                    std::vector<std::unique_ptr<Utils::IVirtualDestroy>> objects;
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        objects.swap(m_arr);
                        m_bound.reset();
                        m_clear = true;
                    }
                    if (objects.empty())
                    {
                        return;
                    }
                    std::string names;
                    for (const auto& object : objects)
                    {
                        names += (names.empty() ? "" : "\n") + TypeName(*object);
                    }
                    m_log.Add(OxLogV2::g_warning, "DriverCore delayed cleanup for {} obj:\n{}", objects.size(), names);
                    DestroyLastFirst(objects);
                }

            private:
                static std::string TypeName(const Utils::IVirtualDestroy& object)
                {
                    return Platform::FormatTypeidName(typeid(object).name());
                }

                // An object that leaves a thread of its behind (one the client keeps inside its
                // function) ends the destruction: that thread runs on once the client lets it go,
                // into what the earlier objects hold (the log, the timers, the network thread), so
                // they are kept until the process ends.
                void DestroyLastFirst(std::vector<std::unique_ptr<Utils::IVirtualDestroy>>& objects)
                {
                    const int leftBefore = iCore::ThreadRunnerFunc::LeftBehindCount();
                    while (!objects.empty())
                    {
                        objects.back().reset();
                        objects.pop_back();
                        if (iCore::ThreadRunnerFunc::LeftBehindCount() != leftBefore && !objects.empty())
                        {
                            m_log.Add(OxLogV2::g_warning, "{} object(s) kept until the process ends: a thread left behind may use them",
                                      objects.size());
                            KeepForGood(std::move(objects));
                            return;
                        }
                    }
                }

                OxLogV2::Log m_log;
                std::mutex m_mutex;
                std::vector<std::unique_ptr<Utils::IVirtualDestroy>> m_arr;
                boost::optional<std::thread::id> m_bound;
                bool m_clear = false;
            };

            class DriverCore
            {
            public:
                explicit DriverCore(const VdiCommon::WtsEntry& entry)
                    : m_log(OxLogV2::RootNode(), "DriverCore"),
                      m_adapter(entry),
                      m_clientObjects(m_log),
                      m_reassembler(Constants::c_defaultBufferLength)
                {
                    m_log.Add(OxLogV2::g_info, "DriverCore");
                    const auto [rc, initHandle] =
                        m_adapter.InitChannel(Constants::c_virtualChannelName,
                                              [this](void* h, std::uint32_t event, void* data, std::uint32_t length) {
                                                  ConnectionEventProcImpl(h, event, data, length);
                                              });
                    if (rc != libVMware::CHANNEL_RC_OK)
                    {
                        RUV_THROW(RUV::Exception, fmt::format(L"CreateDriver VirtualChannelInit '{}' failed: {}",
                                                              RUV::ToWide(Constants::c_virtualChannelName), rc));
                    }
                    m_initHandle = initHandle;
                    m_log.Add(OxLogV2::g_info, "CreateDriver VirtualChannelInit '{}' OK", Constants::c_virtualChannelName);
                }

                ~DriverCore() { EndObjects(); }

                // Whether a thread was left behind while this core lived (DestroyLastFirst): the core
                // must then outlive it.
                bool LeftThreadsBehind() const
                {
                    return iCore::ThreadRunnerFunc::LeftBehindCount() != m_leftBehindAtStart;
                }

                // The client objects that no end event took go (last added first), and the drop
                // record ends. First, while every member still lives: the objects may end a channel
                // transport, which unregisters itself here. Idempotent.
                void EndObjects()
                {
                    JoinClearThread();
                    m_clientObjects.DelayedCleanup();
                    std::lock_guard<std::mutex> lock(m_listenerMutex);
                    EndReceivedDropPeriod();
                }

                DriverCore(const DriverCore&) = delete;
                DriverCore& operator=(const DriverCore&) = delete;

                // Client thread.
                void ConnectionEventProcImpl(void* initHandle, std::uint32_t event, void* data, std::uint32_t length)
                {
                    if (initHandle != m_initHandle)
                    {
                        return;
                    }
                    ArmOnMainThread();
                    switch (event)
                    {
                    case libVMware::CHANNEL_EVENT_INITIALIZED:
                        m_log.Add(OxLogV2::g_info, "ConnectionEventProc Remote side initialized");
                        break;
                    case libVMware::CHANNEL_EVENT_CONNECTED:
                        OnConnected(data, length);
                        break;
                    case libVMware::CHANNEL_EVENT_DISCONNECTED:
                        OnEnded("ConnectionEventProc Disconnected", false);
                        break;
                    case libVMware::CHANNEL_EVENT_TERMINATED:
                        // The client is done with the plug-in (it unloads it, or ends): the
                        // plug-in's own end, with or without a disconnect before it.
                        OnEnded("ConnectionEventProc The client has been terminated", true);
                        break;
                    default:
                        m_log.Add(OxLogV2::g_info, "ConnectionEventProc eventType: {}", event);
                        break;
                    }
                }

                // Client thread (for write results possibly the transport's thread, from inside a write).
                void ChannelEventProcImpl(std::uint32_t openHandle, std::uint32_t event, void* data,
                                          std::uint32_t length, std::uint32_t total, std::uint32_t flags)
                {
                    if (openHandle != m_channelHandle.load())
                    {
                        return;
                    }
                    switch (event)
                    {
                    case libVMware::CHANNEL_EVENT_WRITE_COMPLETE:
                    case libVMware::CHANNEL_EVENT_WRITE_CANCELLED:
                        OnWriteResult(event, data);
                        break;
                    case libVMware::CHANNEL_EVENT_DATA_RECEIVED:
                        OnDataReceived(data, length, total, flags);
                        break;
                    default:
                        break;
                    }
                }

                // The transport's thread.
                void Register(IChannelListener* listener)
                {
                    std::lock_guard<std::mutex> lock(m_listenerMutex);
                    m_listener = listener;
                }

                void Unregister(const IChannelListener* listener)
                {
                    std::lock_guard<std::mutex> lock(m_listenerMutex);
                    if (m_listener == listener)
                    {
                        m_listener = nullptr;
                    }
                }

                bool IsListener(const IChannelListener* listener)
                {
                    std::lock_guard<std::mutex> lock(m_listenerMutex);
                    return m_listener == listener;
                }

                void* InitHandle() const { return m_initHandle; }
                std::uint32_t ChannelHandle() const { return m_channelHandle.load(); }
                VdiCommon::WtsEntryAdapter& Adapter() { return m_adapter; }
                ClientObjects& Objects() { return m_clientObjects; }
                // Only on the listener's thread; PendingCount from any thread.
                std::list<DataToSend>& SendList() { return m_sendDataList; }
                std::size_t PendingCount() const { return m_pendingCount.load(); }
                void SetPendingCount(std::size_t count) { m_pendingCount.store(count); }

                // The client's results of the listener's writes that are on their way to it (posted,
                // not yet run), by the write's user data: the event, taken out when the result runs.
                // The listener's thread.
                std::optional<std::uint32_t> ResultOnItsWay(const IChannelListener* owner, const void* userData)
                {
                    std::lock_guard<std::mutex> lock(m_listenerMutex);
                    const auto it = m_resultsOnTheirWay.find(userData);
                    return it != m_resultsOnTheirWay.end() && it->second.first == owner
                               ? std::optional<std::uint32_t>(it->second.second)
                               : std::nullopt;
                }
                void ResultArrived(const void* userData)
                {
                    std::lock_guard<std::mutex> lock(m_listenerMutex);
                    m_resultsOnTheirWay.erase(userData);
                }
                // The listener goes: the results on their way to it will never run. Returns how
                // many there were.
                std::size_t ForgetResults(const IChannelListener* owner)
                {
                    std::lock_guard<std::mutex> lock(m_listenerMutex);
                    std::size_t forgotten = 0;
                    for (auto it = m_resultsOnTheirWay.begin(); it != m_resultsOnTheirWay.end();)
                    {
                        if (it->second.first == owner)
                        {
                            it = m_resultsOnTheirWay.erase(it);
                            ++forgotten;
                        }
                        else
                        {
                            ++it;
                        }
                    }
                    return forgotten;
                }

            private:
                void OnConnected(void* data, std::uint32_t length)
                {
                    if (m_channelHandle.load() != 0)
                    {
                        m_log.Add(OxLogV2::g_warning, "ConnectionEventProc connected while the channel is open; ignored");
                        return;
                    }
                    const std::pair<std::uint32_t, std::uint32_t> opened = m_adapter.OpenChannel(
                        m_initHandle, Constants::c_virtualChannelName,
                        [this](std::uint32_t h, std::uint32_t event, void* d, std::uint32_t n, std::uint32_t total,
                               std::uint32_t flags) { ChannelEventProcImpl(h, event, d, n, total, flags); });
                    const std::uint32_t rc = opened.first;
                    const std::uint32_t openHandle = opened.second;
                    if (rc != libVMware::CHANNEL_RC_OK)
                    {
                        m_log.Add(OxLogV2::g_error, "ConnectionEventProc VirtualChannelOpen '{}' failed: {}",
                                  Constants::c_virtualChannelName, rc);
                        return;
                    }
                    m_channelHandle.store(openHandle);
                    // The server's name, read within the event's data length only.
                    std::string server;
                    if (data != nullptr)
                    {
                        const char* text = static_cast<const char*>(data);
                        server.assign(text, ::strnlen(text, length));
                    }
                    m_log.Add(OxLogV2::g_info, "ConnectionEventProc VirtualChannelOpen '{}' OK, server: {}",
                              Constants::c_virtualChannelName, server);
                    WithListener("Connection happened before listener connected", OxLogV2::g_info,
                                 [openHandle](IChannelListener& l) { l.OnConnectedImpl(openHandle != 0); });
                }

                // The disconnect, or the termination: the channel is gone, and so is everything
                // the plug-in made.
                void OnEnded(const char* what, bool terminated)
                {
                    m_log.Add(OxLogV2::g_info, what);
                    m_channelHandle.store(0);
                    WithListener("Connection happened before listener connected", OxLogV2::g_info,
                                 [](IChannelListener& l) { l.OnConnectedImpl(false); });
                    if (const std::size_t listed = m_pendingCount.load(); listed != 0)
                    {
                        std::size_t answered = 0;
                        {
                            std::lock_guard<std::mutex> lock(m_listenerMutex);
                            answered = m_resultsOnTheirWay.size();
                        }
                        m_log.Add(OxLogV2::g_warning, "Send data list isn't empty: {}",
                                  PendingWritesText(listed, answered));
                    }
                    if (t_insideOwnWrite)
                    {
                        // Reported from inside a write of a channel transport, on a thread that the
                        // objects own and that cannot wait for its own end: a thread of the driver
                        // destroys them, and this call returns at once.
                        ClearOnThreadOfOwn(terminated);
                        return;
                    }
                    m_clientObjects.DoClear(terminated);
                }

                void ClearOnThreadOfOwn(bool quietWhenCleared)
                {
                    std::lock_guard<std::mutex> lock(m_clearThreadMutex);
                    if (m_clearThread.joinable())
                    {
                        if (!quietWhenCleared)
                        {
                            m_log.Add(OxLogV2::g_warning, "multiple clear");
                        }
                        return;
                    }
                    m_log.Add(OxLogV2::g_info, "Disconnect reported inside a write; the objects go on a thread of the driver");
                    m_clearThread =
                        std::thread([this, quietWhenCleared]() { m_clientObjects.DoClear(quietWhenCleared); });
                }

                void JoinClearThread()
                {
                    std::thread clearThread;
                    {
                        std::lock_guard<std::mutex> lock(m_clearThreadMutex);
                        clearThread.swap(m_clearThread);
                    }
                    if (clearThread.joinable())
                    {
                        clearThread.join();
                    }
                }

                void OnWriteResult(std::uint32_t event, void* userData)
                {
                    std::lock_guard<std::mutex> lock(m_listenerMutex);
                    if (m_listener == nullptr)
                    {
                        m_log.Add(OxLogV2::g_warning, "Data sending result without initializing");
                        return;
                    }
                    if (userData == nullptr)
                    {
                        m_log.Add(OxLogV2::g_warning, "OnWriteCompleted pUserData is empty");
                        return;
                    }
                    // Known before the result runs: an account taken at the end, with the result
                    // still queued (or never run), holds what the client said.
                    m_resultsOnTheirWay[userData] = {m_listener, event};
                    Post([&](IChannelListener& l) { l.OnPacketWriteResult(event, userData); });
                }

                void OnDataReceived(void* data, std::uint32_t length, std::uint32_t total, std::uint32_t flags)
                {
                    std::lock_guard<std::mutex> lock(m_listenerMutex);
                    if (m_listener == nullptr)
                    {
                        NoteChunkDrop(length, OxLogV2::g_warning,
                                      [] { return std::string("Data received but there wasn't initializing, ignore the data"); });
                        return;
                    }
                    ChunkReassembler::Outcome out = m_reassembler.Put(data, length, total, flags);
                    if (out.m_discarded != 0)
                    {
                        NoteChunkDrop(out.m_discarded, OxLogV2::g_error, [&out] {
                            return fmt::format("Channel chunk: a first chunk dropped an unfinished message of {} bytes",
                                               out.m_discarded);
                        });
                    }
                    if (out.m_verdict == ChunkReassembler::Verdict::Dropped)
                    {
                        NoteChunkDrop(length, OxLogV2::g_error, [&] {
                            return fmt::format("Channel chunk dropped ({} bytes, total {}, flags {}): {}", length, total,
                                               flags, out.m_reason);
                        });
                        return;
                    }
                    if (m_chunkDrops.InEpisode())
                    {
                        if (const auto record = m_chunkDrops.Pass(Utils::SteadyNowMs()))
                        {
                            WriteChunkDropRecord(*record, OxLogV2::g_error, std::string());
                        }
                    }
                    if (out.m_verdict == ChunkReassembler::Verdict::Delivered)
                    {
                        const Utils::ByteArray message = out.m_message;
                        if (!m_received->TryTake(message.Size()))
                        {
                            NoteReceivedDrop(message.Size());
                            return;
                        }
                        if (m_receivedDrops.InEpisode())
                        {
                            if (const auto record = m_receivedDrops.Pass(Utils::SteadyNowMs()))
                            {
                                WriteDropRecord(*record);
                            }
                        }
                        const auto slot = std::make_shared<const ReceivedSlot>(m_received, message.Size());
                        Post([&message, &slot](IChannelListener& l) { l.OnPacketReceived(message, slot); });
                    }
                }

                // Under the mutex. Chunks of the client's that could not be used (no transport to take
                // them yet, a broken sequence): the first drop is written at once with its detail
                // (first()), then at most one record a second with the counts, and the episode's end.
                template <class First>
                void NoteChunkDrop(std::size_t bytes, const OxLogV2::Tag& tag, const First& first)
                {
                    if (const auto record = m_chunkDrops.Drop(Utils::SteadyNowMs(), bytes))
                    {
                        WriteChunkDropRecord(*record, tag,
                                             record->kind == Utils::DropTally::Record::First ? first() : std::string());
                    }
                }

                void WriteChunkDropRecord(const Utils::DropTally::Record& record, const OxLogV2::Tag& tag,
                                          const std::string& first)
                {
                    switch (record.kind)
                    {
                    case Utils::DropTally::Record::First:
                        m_log.Add(tag, "{}", first);
                        break;
                    case Utils::DropTally::Record::Update:
                        m_log.Add(OxLogV2::g_error,
                                  "Channel chunks dropped: {} chunks, {} bytes in the last second; {} chunks, {} bytes "
                                  "in {} ms",
                                  record.items, record.bytes, record.episodeItems, record.episodeBytes,
                                  record.episodeMs);
                        break;
                    case Utils::DropTally::Record::End:
                        m_log.Add(OxLogV2::g_error, "Channel chunks dropped: {} chunks, {} bytes in {} ms",
                                  record.episodeItems, record.episodeBytes, record.episodeMs);
                        break;
                    }
                }

                // Under the mutex. A flood from the hosted side drains and refills the queue many
                // times a second: one episode of drops writes its first drop, the counts once a
                // second, and its end (the next message that fits a second after the last drop, or
                // the driver's end).
                void NoteReceivedDrop(std::size_t size)
                {
                    if (const auto record = m_receivedDrops.Drop(Utils::SteadyNowMs(), size))
                    {
                        WriteDropRecord(*record);
                    }
                }

                void EndReceivedDropPeriod()
                {
                    if (const auto record = m_chunkDrops.Finish(Utils::SteadyNowMs()))
                    {
                        WriteChunkDropRecord(*record, OxLogV2::g_error, std::string());
                    }
                    if (const auto record = m_receivedDrops.Finish(Utils::SteadyNowMs()))
                    {
                        WriteDropRecord(*record);
                    }
                }

                void WriteDropRecord(const Utils::DropTally::Record& record)
                {
                    switch (record.kind)
                    {
                    case Utils::DropTally::Record::First:
                        m_log.Add(OxLogV2::g_error,
                                  "Channel data dropped: {} messages / {} bytes wait for the channel transport "
                                  "(bound {} / {})",
                                  m_received->Count(), m_received->Size(), c_receivedLimits.m_maxItems,
                                  c_receivedLimits.m_maxSize);
                        break;
                    case Utils::DropTally::Record::Update:
                        m_log.Add(OxLogV2::g_error,
                                  "Channel data dropped: {} messages, {} bytes in the last second; {} messages, {} bytes "
                                  "in {} ms while the queue is full",
                                  record.items, record.bytes, record.episodeItems, record.episodeBytes,
                                  record.episodeMs);
                        break;
                    case Utils::DropTally::Record::End:
                        m_log.Add(OxLogV2::g_error,
                                  "Channel data dropped: {} messages, {} bytes, while the queue was full ({} ms)",
                                  record.episodeItems, record.episodeBytes, record.episodeMs);
                        break;
                    }
                }

                // Under the mutex: the listener's call posts; a thread that no longer runs drops it.
                template <class F>
                void Post(const F& f)
                {
                    try
                    {
                        f(*m_listener);
                    }
                    catch (const std::exception& e)
                    {
                        m_log.Add(OxLogV2::g_warning, "Event for the channel transport dropped: {}", e.what());
                    }
                }

                template <class F>
                void WithListener(const char* absentText, const OxLogV2::Tag& absentTag, const F& f)
                {
                    std::lock_guard<std::mutex> lock(m_listenerMutex);
                    if (m_listener == nullptr)
                    {
                        m_log.Add(absentTag, absentText);
                        return;
                    }
                    Post(f);
                }

                OxLogV2::Log m_log;
                const int m_leftBehindAtStart = iCore::ThreadRunnerFunc::LeftBehindCount();
                VdiCommon::WtsEntryAdapter m_adapter;
                ClientObjects m_clientObjects;
                void* m_initHandle = nullptr;
                std::atomic<std::uint32_t> m_channelHandle{0};
                std::mutex m_listenerMutex;
                IChannelListener* m_listener = nullptr;
                ChunkReassembler m_reassembler;
                // Shared with the slots of posted messages, which may go after the driver.
                const std::shared_ptr<Utils::QueueBudget> m_received =
                    std::make_shared<Utils::QueueBudget>(c_receivedLimits);
                Utils::DropTally m_receivedDrops;
                Utils::DropTally m_chunkDrops;
                std::list<DataToSend> m_sendDataList;
                std::atomic<std::size_t> m_pendingCount{0};
                // Under m_listenerMutex.
                std::unordered_map<const void*, std::pair<const IChannelListener*, std::uint32_t>> m_resultsOnTheirWay;
                std::mutex m_clearThreadMutex;
                std::thread m_clearThread;
            };

            // The process's driver, owned by g_coreOwner; g_core is the published pointer that other
            // threads read.
            std::atomic<DriverCore*> g_core{nullptr};
            std::mutex g_coreMutex;

            struct CoreOwner
            {
                std::unique_ptr<DriverCore> m_core;
                void Reset()
                {
                    std::unique_ptr<DriverCore> old;
                    {
                        std::lock_guard<std::mutex> lock(g_coreMutex);
                        old = std::move(m_core);
                    }
                    if (old == nullptr)
                    {
                        return;
                    }
                    // The core stays published while its objects go: their transports unregister
                    // with it.
                    old->EndObjects();
                    if (old->LeftThreadsBehind())
                    {
                        // A thread left behind writes through this core's adapter and reports its
                        // write to it when the client lets it go. No client callback reaches the
                        // core any more, and a new one may register.
                        old->Adapter().Unpublish();
                        KeepForGood(std::move(old));
                    }
                    old.reset();
                    g_core.store(nullptr);
                }
            };
            // Never destroyed by the C++ run-time: the driver goes in ExitCleanup when no end event
            // took it down before.
            CoreOwner& g_coreOwner = *new CoreOwner;

            // The process that registered ExitCleanup. A child the client forks inherits the
            // registration but none of the threads the driver's objects own, and shares the log's
            // file with its parent: the driver there is not its own to end.
            std::atomic<pid_t> g_exitCleanupPid{0};

            // Bounds of the process's end, each far above what it takes when nothing is stuck: the
            // client's callbacks still running in the plug-in on other threads (an end event whose
            // objects are going: their threads' joins have bounds of their own), then the driver's
            // end on a thread of its own, then the threads still being stopped.
            constexpr int c_exitCallbacksBoundMs = 15000;
            constexpr int c_exitDriverBoundMs = 15000;
            constexpr int c_exitStoppingBoundMs = 3000;

            // Runs fn on a thread of its own and waits for it at most boundMs; a thread that has
            // not ended by then is left to the process's end. false then, or when no thread could
            // be had (fn then runs here, without a bound).
            bool RunOnThreadOfOwn(void (*fn)(), int boundMs)
            {
                struct Done
                {
                    std::mutex mutex;
                    std::condition_variable cond;
                    bool done = false;
                };
                const auto done = std::make_shared<Done>();
                try
                {
                    std::thread([fn, done]() {
                        fn();
                        std::lock_guard<std::mutex> lock(done->mutex);
                        done->done = true;
                        done->cond.notify_all();
                    }).detach();
                }
                catch (const std::system_error&)
                {
                    fn();
                    return false;
                }
                std::unique_lock<std::mutex> lock(done->mutex);
                return done->cond.wait_for(lock, std::chrono::milliseconds(boundMs), [&done]() { return done->done; });
            }

            // The client's process ends without the client's disconnect or termination, or while
            // one is being handled: the plug-in's objects go here, at the main thread's end or in
            // the client's exit handlers. The static objects of the plug-in's own code are never
            // destroyed (the plug-in is linked so); what other libraries made since the
            // registration may be gone already in the latter, and the thread-local objects of the
            // thread that called exit() are gone in both. So the log stops for good first
            // (formatting and outputs are not to be touched any more), the client's callbacks are
            // closed and those running on other threads are waited for (they may be ending the
            // objects right now), and the objects go on a thread of their own, whose thread-local
            // objects are new; what they do on their way (stop and join the threads, release the
            // shared-memory segment, sweep the start-up logs) is made of our own code, system calls
            // and the threads' own objects (DriverCore.h). Every wait is bounded: a thread the
            // client keeps inside its function is left behind, with what it uses, and parks should
            // the client let it go after this handler (WtsEntryAdapter::WriteToChannel).
            void ExitCleanup()
            {
                if (::getpid() != g_exitCleanupPid.load())
                {
                    return;
                }
                // Once: at the main thread's end, else in the exit handler. A second run would wait
                // again for what the first gave up on, or meet the driver its thread still ends.
                static std::atomic<bool> s_ran{false};
                if (s_ran.exchange(true))
                {
                    return;
                }
                OxLogV2::SilenceForGood();
                const Utils::FuncRAII ending([]() {
                    // Whatever is still running now meets the rest of the process's end: a thread
                    // the client lets go from here on parks.
                    Utils::OutsideCall::MarkProcessEnding();
                });
                if (iCore::OnMsgThread())
                {
                    // exit() on a thread of the plug-in (the client ended the process from inside
                    // one of our calls): that thread cannot wait for its own end, and the process's
                    // end takes it with the others.
                    return;
                }
                if (g_core.load() == nullptr)
                {
                    return;
                }
                if (!VdiCommon::WtsEntryAdapter::CloseCallbacks(c_exitCallbacksBoundMs))
                {
                    // A callback of ours is still running: on this thread, interrupted by a signal
                    // handler that ends the process, or stuck on another. Its objects are in use
                    // and stay; the threads it was stopping get a moment to end.
                    iCore::ThreadRunnerFunc::WaitForStopping(c_exitStoppingBoundMs);
                    return;
                }
                if (RunOnThreadOfOwn([]() { g_coreOwner.Reset(); }, c_exitDriverBoundMs))
                {
                    // A thread left behind earlier, which the client has let go since, may be
                    // running our code on its way out.
                    iCore::ThreadRunnerFunc::WaitForStopping(c_exitStoppingBoundMs);
                }
            }

            // The end of the process's main thread is the process's end (main's return is a call
            // of exit()), and the destructors of its thread-local objects run before every exit
            // handler and the destructor of every static object: from there the driver goes
            // while everything the plug-in's threads use still exists, earlier than from its exit
            // handler. (A client that ends its main thread alone, with pthread_exit, ends the
            // plug-in with it.)
            struct MainThreadEnd
            {
                ~MainThreadEnd() { ExitCleanup(); }
            };

            void ArmOnMainThread()
            {
                if (::gettid() == ::getpid() && g_exitCleanupPid.load() == ::getpid())
                {
                    [[maybe_unused]] static thread_local MainThreadEnd t_end;
                }
            }

            std::atomic<bool> g_sendListWarned{false};


            DriverCore& Core()
            {
                DriverCore* core = g_core.load();
                RUV_ASSERT_MSG(core != nullptr, "g_core");
                return *core;
            }

            class LowLevelTransport : public VdiCommon::ILowLevelTransport,
                                      public iCore::MsgObject,
                                      private IChannelListener
            {
            public:
                LowLevelTransport(DriverCore& core, iCore::MsgThread& thread, OxLogV2::Log& log,
                                  VdiCommon::ILowLevelTransportEvents& events)
                    : iCore::MsgObject(thread, NotOwnedByThread),
                      m_core(core),
                      m_log(log, "LowLevelTransport"),
                      m_events(events)
                {
                    m_core.Register(this);
                }

                ~LowLevelTransport() override
                {
                    // Only while our driver is the process's one: a replaced driver took its
                    // registrations and pending writes with it.
                    if (g_core.load() == &m_core)
                    {
                        m_core.Unregister(this);
                        const std::size_t answered = m_core.ForgetResults(this);
                        std::size_t listed = 0;
                        for (const DataToSend& entry : m_core.SendList())
                        {
                            listed += entry.m_owner == this ? 1 : 0;
                        }
                        if (listed != 0)
                        {
                            m_log.Add(OxLogV2::g_warning, "Send data list isn't empty: {}",
                                      PendingWritesText(listed, answered));
                        }
                    }
                }

                void Start() override
                {
                    CheckContext();
                    if (m_core.ChannelHandle() != 0 && m_core.IsListener(this))
                    {
                        OnConnectedImpl(true);
                    }
                }

                void SendPacket(const Utils::ByteArray& data, const VdiCommon::SendResFn& callback) override
                {
                    RUV_ASSERT(!data.IsNull() && !data.IsEmpty());
                    RUV_ASSERT_MSG(static_cast<bool>(callback), "callback != 0");
                    RUV_ASSERT(data.Size() <= Shared::Constants::c_defaultBufferLength);
                    CheckContext();

                    const VdiCommon::SendResFn result = Wrap(callback);
                    if (!m_core.IsListener(this))
                    {
                        // Another transport took the channel over: this one cannot write any more.
                        result(VdiCommon::SendDataRes::Failed);
                        return;
                    }
                    const std::uint32_t handle = m_core.ChannelHandle();
                    if (handle == 0)
                    {
                        // The channel has gone (ChannelGone): nothing is written to it any more, and
                        // its report is on its way.
                        result(VdiCommon::SendDataRes::Failed);
                        return;
                    }
                    std::list<DataToSend>& list = m_core.SendList();
                    if (m_core.PendingCount() >= Constants::c_llLimitSimultaneousSendItems)
                    {
                        m_log.Add(OxLogV2::g_error, "SendPacket cannot send packet, ll queue is full");
                        result(VdiCommon::SendDataRes::TryLater);
                        return;
                    }
                    // The result of a write comes in a message of its own (WriteResult): it goes to
                    // the caller from there.
                    list.push_back(DataToSend{data, callback, this});
                    m_core.SetPendingCount(list.size());
                    if (list.size() > Constants::c_llThresholdSimultaneousSendItems && !g_sendListWarned.exchange(true))
                    {
                        m_log.Add(OxLogV2::g_warning, "List to send size > {}",
                                  Constants::c_llThresholdSimultaneousSendItems);
                    }
                    const void* key = data.GetConstData();
                    std::uint32_t rc = 0;
                    {
                        t_insideOwnWrite = true;
                        const Utils::FuncRAII leave([]() { t_insideOwnWrite = false; });
                        rc = m_core.Adapter().WriteToChannel(m_core.InitHandle(), handle, key, data.Size());
                    }
                    if (rc != libVMware::CHANNEL_RC_OK)
                    {
                        m_log.Add(OxLogV2::g_error, "VirtualChannelWrite to channel '{}' handle '{}' failed '{}'",
                                  Constants::c_virtualChannelName, handle, rc);
                        Remove(key);
                        result(VdiCommon::SendDataRes::Failed);
                    }
                }

                bool ChannelGone() const override { return m_core.ChannelHandle() == 0; }

                VdiCommon::WriteFate FateOf(const Utils::ByteArray& packet) const override
                {
                    CheckContext();
                    const void* key = packet.GetConstData();
                    if (const std::optional<std::uint32_t> event = m_core.ResultOnItsWay(this, key))
                    {
                        return *event == libVMware::CHANNEL_EVENT_WRITE_COMPLETE ? VdiCommon::WriteFate::Completed
                                                                               : VdiCommon::WriteFate::NotTaken;
                    }
                    for (const DataToSend& entry : m_core.SendList())
                    {
                        if (entry.m_owner == this && entry.m_data.GetConstData() == key)
                        {
                            return VdiCommon::WriteFate::Pending;
                        }
                    }
                    // Refused when written (its result is on its way), or never written.
                    return VdiCommon::WriteFate::NotTaken;
                }

            private:
                // IChannelListener: any thread, under the driver's mutex; only posts.
                void OnConnectedImpl(bool connected) override
                {
                    PutFunctor([this, connected]() { ReportConnected(connected); });
                }

                void OnPacketReceived(const Utils::ByteArray& packet,
                                      const std::shared_ptr<const ReceivedSlot>& slot) override
                {
                    PutFunctor([this, packet, slot]() { m_events.OnDataRecv(packet); });
                }

                void OnPacketWriteResult(std::uint32_t event, void* userData) override
                {
                    PutFunctor([this, event, userData]() { WriteResult(event, userData); });
                }

                // The user hears alternating states only.
                void ReportConnected(bool connected)
                {
                    if (connected == m_connectedReported)
                    {
                        return;
                    }
                    m_connectedReported = connected;
                    m_events.OnConnected(connected, connected ? Constants::c_defaultBufferLength : 0);
                }

                void WriteResult(std::uint32_t event, const void* userData)
                {
                    m_core.ResultArrived(userData);
                    std::list<DataToSend>& list = m_core.SendList();
                    const auto it = Find(userData);
                    if (it == list.end())
                    {
                        m_log.Add(OxLogV2::g_warning, "OnPacketWriteResult cannot find SendData");
                        return;
                    }
                    const DataToSend entry = *it;
                    if (entry.m_owner == this)
                    {
                        entry.m_resultFn(event == libVMware::CHANNEL_EVENT_WRITE_COMPLETE
                                             ? VdiCommon::SendDataRes::Ok
                                             : VdiCommon::SendDataRes::RemoteNotReady);
                    }
                    if (!Remove(userData))
                    {
                        m_log.Add(OxLogV2::g_warning, "Cannot remove data to send");
                    }
                }

                std::list<DataToSend>::iterator Find(const void* key)
                {
                    std::list<DataToSend>& list = m_core.SendList();
                    for (auto it = list.begin(); it != list.end(); ++it)
                    {
                        if (it->m_data.GetConstData() == key)
                        {
                            return it;
                        }
                    }
                    return list.end();
                }

                bool Remove(const void* key)
                {
                    std::list<DataToSend>& list = m_core.SendList();
                    const auto it = Find(key);
                    if (it == list.end())
                    {
                        return false;
                    }
                    list.erase(it);
                    m_core.SetPendingCount(list.size());
                    return true;
                }

                // The result always reaches the caller in a message of its own on this thread.
                VdiCommon::SendResFn Wrap(const VdiCommon::SendResFn& callback)
                {
                    return [this, callback](const VdiCommon::SendDataRes& res) {
                        PutFunctor([callback, res]() { callback(res); });
                    };
                }

                DriverCore& m_core;
                OxLogV2::Log m_log;
                VdiCommon::ILowLevelTransportEvents& m_events;
                bool m_connectedReported = false;
            };
        }  // namespace DriverCoreDetail

        bool InitDriverInstance(const VdiCommon::WtsEntry& entry)
        {
            using namespace DriverCoreDetail;
            g_coreOwner.Reset();
            std::unique_ptr<DriverCore> core;
            try
            {
                core = std::make_unique<DriverCore>(entry);
            }
            catch (const RUV::Exception& e)
            {
                OxLogV2::RootNode().Add(OxLogV2::g_error, L"InitDriverInstance cannot create Core: {}", e.Message());
                return false;
            }
            OxLogV2::SilenceForkedChildren();
            std::lock_guard<std::mutex> lock(g_coreMutex);
            g_core.store(core.get());
            g_coreOwner.m_core = std::move(core);
            return true;
        }

        void ArmExitCleanup()
        {
            using namespace DriverCoreDetail;
            static const bool s_armed = (g_exitCleanupPid.store(::getpid()), Platform::RegisterExitHandler(&ExitCleanup));
            (void)s_armed;
            ArmOnMainThread();
        }

        bool DriverInstanceExists()
        {
            return DriverCoreDetail::g_core.load() != nullptr;
        }

        void AddClientObject(std::unique_ptr<Utils::IVirtualDestroy> object)
        {
            DriverCoreDetail::Core().Objects().Add(std::move(object));
        }

        std::unique_ptr<VdiCommon::ILowLevelTransport> CreateLowLevelTransport(iCore::MsgThread& thread,
                                                                               OxLogV2::Log& log,
                                                                               VdiCommon::ILowLevelTransportEvents& events)
        {
            DriverCoreDetail::DriverCore& core = DriverCoreDetail::Core();
            return std::make_unique<DriverCoreDetail::LowLevelTransport>(core, thread, log, events);
        }

        std::unique_ptr<VdiCommon::ILowLevelTransport> CreateLowLevelTransportFromEnv(const VdiCommon::LlEnvToCreate& env)
        {
            return CreateLowLevelTransport(env.m_thread, env.m_log, env.m_events);
        }

        void DestroyDriverInstance()
        {
            DriverCoreDetail::g_coreOwner.Reset();
        }
    }  // namespace Client
}  // namespace VMware
