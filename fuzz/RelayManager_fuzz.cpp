// The relay manager and the JSON message protocol, fed engine texts, over an in-memory local link
// whose far end is a server-role tunnel peer. Each input runs on a message thread with a
// fresh relay (a "request_exit" ends that thread, as it ends the media host's; the next input gets a
// new one).
//
// Byte 0, the set-up: bit 0 the link is up from the start; bit 1 the engine is connected; bits 2-3
// the compression threshold (1024, 0, -1, 16); bit 4 a send filter "a+b"; bit 5 the hosted side
// sends every Data back; bit 6 the link drops after half of the texts; bit 7 the Data sent back has
// its compressed payload damaged. The rest: engine texts as UTF-8, one per line.
//
// Oracles besides the sanitizers: nothing escapes the relay; every text it sends the engine is a
// JSON object with "ver" "1.1" and an outgoing type; every packet it writes to the link reads back
// on the hosted side (right role, version, command and body); a Data's payload unpacks, and is the
// UTF-8 of some "send" data; the owner hears of a loss only when the link went down.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "FuzzQuietLog.h"
#include "FuzzSupport.h"
#include "OxLogV2/Log.h"
#include "PelionVdi/Common/Manager.h"
#include "PelionVdi/Common/ZlipCompress.h"
#include "PelionVdi/Ws2VirtCh/JsonProtocol.h"
#include "PelionVdi/tests/RelayLinkSupport.h"
#include "Utils/DelayInit.h"
#include "Utils/JsonNode.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgThread.h"

namespace
{
    using MediaBridgeControl::TranspState;
    using PelionVdi::Common::IWsTransp;

    // Every text the relay sends the engine must be a message of an outgoing type.
    void CheckRelayText(const std::wstring& text)
    {
        static const std::set<std::wstring> c_types = {L"recv", L"transport_state", L"response_info", L"error"};
        try
        {
            const Utils::JsonNode node(text);
            if (node[L"ver"].AsString() != L"1.1" || c_types.count(node[L"type"].AsString()) == 0)
            {
                OxFuzz::Fail("relay sent an unexpected envelope: " + Utils::WstringToUtf8(text));
            }
            node[L"id"].AsInt();
        }
        catch (const std::exception& e)
        {
            OxFuzz::Fail(std::string("relay sent a text that is no message: ") + e.what());
        }
    }

    class FuzzEngine : public PelionVdiTest::DrivenWsTransp
    {
    public:
        FuzzEngine() : DrivenWsTransp(&CheckRelayText) {}
    };

    std::vector<std::wstring> Lines(const std::uint8_t* data, std::size_t size)
    {
        std::vector<std::wstring> lines;
        std::string line;
        for (std::size_t i = 0; i <= size; ++i)
        {
            if (i == size || data[i] == '\n')
            {
                lines.push_back(Utils::Utf8ToWstring(line));
                line.clear();
            }
            else
            {
                line.push_back(static_cast<char>(data[i]));
            }
        }
        return lines;
    }

    void RunRelay(std::uint8_t setup, const std::vector<std::wstring>& texts)
    {
        static const OxLogV2::Log s_log(OxLogV2::RootNode(), "FuzzRelay");
        const std::int32_t thresholds[] = {1024, 0, -1, 16};
        PelionVdi::Common::MngSettings settings;
        settings.m_zipThreshold = thresholds[(setup >> 2) & 3];
        settings.m_discDelayMs = 0;
        if ((setup & 0x10) != 0)
        {
            settings.m_txFilter = L"a+b";
        }
        const bool echo = (setup & 0x20) != 0;
        const bool damage = (setup & 0x80) != 0;

        // Every "send" data seen so far, as UTF-8: each Data payload must be one of them.
        std::set<std::string> sent;
        for (const std::wstring& text : texts)
        {
            try
            {
                const Utils::JsonNode node(text);
                if (const auto data = node.FindNode(L"data"))
                {
                    sent.insert(Utils::WstringToUtf8(data->AsString()));
                }
            }
            catch (const std::exception&)
            {
            }
        }

        FuzzEngine engine;
        PelionVdiTest::MemLink* link = nullptr;
        std::vector<Utils::ByteArray> backlog;
        std::unique_ptr<PelionVdiTest::HostedPeer> peer;
        peer = std::make_unique<PelionVdiTest::HostedPeer>(s_log, [&](const MbProtocol::Packet& packet) {
            const boost::shared_ptr<PelionVdi::VirtChTunnel::Data> data = packet.As<PelionVdi::VirtChTunnel::Data>();
            if (!data)
            {
                return;
            }
            std::string payload;
            try
            {
                payload = data->m_strData;
                if (payload.empty() && !data->m_binData.IsEmpty())
                {
                    const Utils::ByteArray raw = PelionVdi::Common::ZlipDecompress(data->m_binData);
                    payload.assign(reinterpret_cast<const char*>(raw.GetConstData()), raw.Size());
                }
            }
            catch (const std::exception& e)
            {
                OxFuzz::Fail(std::string("relay sent a Data that does not unpack: ") + e.what());
            }
            if (sent.count(payload) == 0)
            {
                OxFuzz::Fail("relay sent a Data whose payload no send carried");
            }
            if (echo)
            {
                PelionVdi::VirtChTunnel::Data back = *data;
                if (damage && !back.m_binData.IsEmpty())
                {
                    back.m_binData.GetData()[back.m_binData.Size() / 2] ^= 0x5a;
                }
                backlog.push_back(peer->Packet(back));
            }
        });

        PelionVdi::Common::MngParams params(
            false, s_log, engine,
            PelionVdiTest::MemLinkFactory(&link, [&](const Utils::ByteArray& bytes) {
                try
                {
                    peer->Read(bytes);
                }
                catch (const std::exception& e)
                {
                    OxFuzz::Fail(std::string("relay wrote a packet the hosted side refuses: ") + e.what());
                }
            }));
        bool lost = false;
        params.m_eventFn = [&lost](const PelionVdi::Common::VdiEvent&) { lost = true; };
        auto manager = std::make_unique<PelionVdi::Common::Manager>(params, settings);
        if ((setup & 0x01) != 0)
        {
            link->SetState(TranspState::Connected);
        }
        if ((setup & 0x02) != 0)
        {
            engine.Raise(IWsTransp::EvState{true});
        }
        for (std::size_t i = 0; i < texts.size(); ++i)
        {
            if ((setup & 0x40) != 0 && i == texts.size() / 2)
            {
                link->SetState(TranspState::Disconnected);
            }
            engine.Raise(IWsTransp::EvData{Utils::WstringToUtf8Bytes(texts[i])});
            std::vector<Utils::ByteArray> pending;
            pending.swap(backlog);
            for (const Utils::ByteArray& bytes : pending)
            {
                link->Deliver(bytes);
            }
        }
        if (lost && (setup & 0x40) == 0)
        {
            OxFuzz::Fail("the owner heard of a loss of a link that never went down");
        }
        manager.reset();
    }

    // The run as a task of the message thread that this thread keeps a hold of.
    class RunTask : public iCore::MsgThread::AsyncTask
    {
    public:
        explicit RunTask(std::function<void()> fn) : m_fn(std::move(fn)) {}

        void Execute() override
        {
            m_fn();
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_ran = true;
            m_ranChanged.notify_all();
        }

        // Until the run has ended, or the thread has let go of the task unrun.
        bool Wait(const boost::shared_ptr<RunTask>& self)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_ran && self.use_count() > 1)
            {
                m_ranChanged.wait_for(lock, std::chrono::milliseconds(1));
            }
            return m_ran;
        }

    private:
        const std::function<void()> m_fn;
        std::mutex m_mutex;
        std::condition_variable m_ranChanged;
        bool m_ran = false;
    };

    // Runs fn on the thread and returns once the thread has also freed the message that carried
    // it; false when the thread ended before running it. libFuzzer counts the allocations of every
    // thread while an input runs and checks the input for leaks (running it twice more) whenever
    // more blocks were allocated than freed. A blocked call returns as soon as fn has run, and the
    // thread frees the call's blocks just after: counted against no input, that made nearly every
    // input a leak suspect and cost half the target's time.
    bool RunSettled(iCore::MsgThread& thread, std::function<void()> fn)
    {
        auto task = boost::make_shared<RunTask>(std::move(fn));
        try
        {
            thread.RunAsyncTask(task);
        }
        catch (const std::exception&)
        {
            return false;
        }
        const bool ran = task->Wait(task);
        while (task.use_count() > 1)
        {
            std::this_thread::yield();
        }
        return ran;
    }

    // The message thread of the runs, made anew when a "request_exit" has ended it.
    iCore::MsgThread& RelayThread()
    {
        static std::unique_ptr<iCore::MsgThread> s_thread;
        if (!s_thread || !s_thread->IsRunning())
        {
            s_thread.reset();
            s_thread = std::make_unique<iCore::MsgThread>("FuzzRelay", Platform::Thread::NormalPriority, true, true, 0);
        }
        return *s_thread;
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    Utils::DelayInitHost::Inst().DoInit();
    OxFuzz::DropLogRecords();
    // The block of a message posted from this thread is recycled only once the message thread has
    // freed a few batches of them; until then each run's message is a fresh allocation that
    // libFuzzer holds against the input (a leak suspect, run twice more and checked).
    for (int i = 0; i < 1024; ++i)
    {
        RunSettled(RelayThread(), [] {});
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t setup = input.TakeByte();
    const std::vector<std::wstring> texts = Lines(input.Rest(), input.RestSize());
    // A thread that was ending (after a "request_exit") when the run was posted does not run it;
    // the next one does.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (RunSettled(RelayThread(), [&]() { RunRelay(setup, texts); }))
        {
            break;
        }
    }
    return 0;
}
