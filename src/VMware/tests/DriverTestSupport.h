/*
 * Runs the driver and its transport under a gtest fixture, with recorders that turn callbacks into
 * data a test can compare. Init fills a table and registers it. CreateTransport, Send and
 * DestroyTransport then hand their work to one message thread, so the transport is built, used and
 * destroyed there. The recorders append under a mutex and give out copies, which lets the test's
 * own thread read while the transport is still running. Teardown takes the transport down first
 * and the driver instance after it.
 */
#pragma once

// The channel driver under test: the fake client's table registered through InitDriverInstance,
// and the driver's channel transport on a message thread of the test, whose events a recorder
// keeps.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OxLogV2/Log.h"
#include "Utils/ByteArray.h"
#include "VMware/Client/DriverCore.h"
#include "VMware/tests/FakeVChClient.h"
#include "VdiCommon/LowLevelTransport.h"
#include "VdiCommon/WtsEntryAdapter.h"
#include "iCore/MsgThread.h"
#include "iCore/tests/iCoreTestSupport.h"

namespace DriverTest
{
    // The size is passed explicitly, so zero bytes inside a test string survive.
    inline Utils::ByteArray Bytes(const std::string& s)
    {
        return Utils::ByteArray(s.data(), s.size());
    }

    // The empty case is handled apart, so no string is built from the data pointer of an empty
    // array.
    inline std::string Text(const Utils::ByteArray& a)
    {
        return a.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(a.GetConstData()), a.Size());
    }

    // What the channel transport's user hears; any thread may read.
    class EventsRecorder : public VdiCommon::ILowLevelTransportEvents
    {
    public:
        void OnConnected(bool usable, std::size_t maxPacketSize) override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected.emplace_back(usable, maxPacketSize);
        }
        void OnDataRecv(const Utils::ByteArray& packet) override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The bytes are copied into a string here, so the record does not depend on the packet
            // after the callback returns.
            m_packets.push_back(Text(packet));
        }

        // The returned copy is made before the lock is released, so later events cannot change
        // what the caller holds.
        std::vector<std::pair<bool, std::size_t>> Connected()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_connected;
        }
        std::vector<std::string> Packets()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_packets;
        }

    private:
        std::mutex m_mutex;
        std::vector<std::pair<bool, std::size_t>> m_connected;
        std::vector<std::string> m_packets;
    };

    // The results of SendPacket calls, as heard on the transport's thread.
    class ResultsRecorder
    {
    public:
        // The callback keeps a pointer to this recorder, which therefore has to outlive every send
        // still waiting for its result. The id tells the results of several sends apart.
        VdiCommon::SendResFn Fn(int id)
        {
            return [this, id](const VdiCommon::SendDataRes& res) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_results.emplace_back(id, res.ToString());
            };
        }
        std::vector<std::pair<int, std::string>> Results()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_results;
        }
        std::size_t Count()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_results.size();
        }

    private:
        std::mutex m_mutex;
        std::vector<std::pair<int, std::string>> m_results;
    };

    // Records the thread and the order of its destruction.
    class ClientObject : public Utils::IVirtualDestroy
    {
    public:
        struct Log
        {
            std::mutex m_mutex;
            // Entries stand in the order of destruction, each with the id of the object and the
            // thread that ran its destructor.
            std::vector<std::pair<int, std::thread::id>> m_destroyed;
            std::vector<std::pair<int, std::thread::id>> Get()
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_destroyed;
            }
        };

        ClientObject(int id, std::shared_ptr<Log> log) : m_id(id), m_log(std::move(log)) {}
        ~ClientObject() override
        {
            // The lock is a local of the destructor body and is released before the member m_log,
            // so the mutex is unlocked even if this object held the last reference to the log.
            std::lock_guard<std::mutex> lock(m_log->m_mutex);
            m_log->m_destroyed.emplace_back(m_id, std::this_thread::get_id());
        }

    private:
        int m_id;
        std::shared_ptr<Log> m_log;
    };

    // A driver over the fake client and one channel transport on the thread "Bridge-test".
    class DriverFixture : public ::testing::Test
    {
    protected:
        DriverFixture()
            : thread("Bridge-test", Platform::Thread::NormalPriority, true, true, 0),
              log(OxLogV2::RootNode(), "DriverTest", true)
        {
            // The fake's state is shared by the whole process, so each test starts by clearing
            // what the previous one left.
            FakeVChClient::Reset();
        }

        ~DriverFixture() override
        {
            // This has to happen in the destructor body, while the thread member still exists to
            // run the task.
            DestroyTransport();
            VMware::Client::DestroyDriverInstance();
        }

        bool Init(bool extended)
        {
            // Static storage keeps the table addresses valid after Init returns. The contents are
            // filled anew on each call.
            static libVMware::CHANNEL_ENTRY_POINTS table;
            static libVMware::CHANNEL_ENTRY_POINTS_EX tableEx;
            table = FakeVChClient::Table();
            tableEx = FakeVChClient::TableEx();
            const VdiCommon::WtsEntry entry =
                extended ? VdiCommon::WtsEntry(VdiCommon::MakeWtsChannelEntryEx(&tableEx, reinterpret_cast<void*>(0x2002)))
                         : VdiCommon::WtsEntry(VdiCommon::MakeWtsChannelEntry(&table));
            return VMware::Client::InitDriverInstance(entry);
        }

        void CreateTransport()
        {
            iCoreTest::RunOn(thread, [this]() {
                transport = VMware::Client::CreateLowLevelTransport(thread, log, events);
                transport->Start();
            });
        }

        void DestroyTransport()
        {
            // The check allows a test to destroy the transport itself: the destructor's later call
            // then finds null and does nothing.
            if (transport)
            {
                iCoreTest::RunOn(thread, [this]() { transport.reset(); });
            }
        }

        // Sends on the transport's thread; true when no result arrived from inside the call.
        bool Send(const std::string& bytes, int id)
        {
            return iCoreTest::RunOn(thread, [&]() {
                // The count is compared within one task on the transport's thread. If it is 2
                // before and SendPacket calls back at once, it is 3 afterwards and Send returns
                // false. A result posted to this thread has to wait until the task ends, so it
                // does not disturb the comparison.
                const std::size_t before = results.Count();
                transport->SendPacket(Bytes(bytes), results.Fn(id));
                return results.Count() == before;
            });
        }

        // Lets every message posted to the transport's thread so far run.
        void Drain()
        {
            // The empty task queues behind the messages already posted, and RunOn returns after it
            // has run. Messages that those messages post in turn may still be waiting.
            iCoreTest::RunOn(thread, []() {});
        }

        static bool WaitFor(const std::function<bool()>& pred)
        {
            return iCoreTest::WaitFor(pred, std::chrono::seconds(30));
        }

        // Members are destroyed in reverse order, so the recorders and the log, declared before
        // the transport, outlive it, and the thread goes last.
        iCore::MsgThread thread;
        OxLogV2::Log log;
        EventsRecorder events;
        ResultsRecorder results;
        std::unique_ptr<VdiCommon::ILowLevelTransport> transport;
    };
}  // namespace DriverTest
