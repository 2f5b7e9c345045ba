#include "OxNet/LogUdpOutput.h"

#include <atomic>

#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>

#include "OxLogV2/Log.h"
#include "OxLogV2/LogRecord.h"
#include "OxLogV2/LogTag.h"
#include "OxNet/UdpSocket.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/ThreadRunner.h"

namespace OxNet
{
    namespace
    {
        constexpr std::size_t c_pieceSize = 512;
        const char* const c_continued = "[...]";

        bool IsLoopback(const std::string& host)
        {
            if (host == "localhost")
            {
                return true;
            }
            const auto ip = IpAddressFromText(host);
            return ip && ip->is_loopback();
        }

        // The output's state that Info and SetEnabled read from any thread.
        struct Flags
        {
            std::atomic<bool> m_enabled{true};
            std::atomic<bool> m_blocked{false};
        };

        class Body : public iCore::MsgObject, public IUdpSocketToUser
        {
        public:
            Body(iCore::MsgThread& thread, const std::string& address, const std::shared_ptr<Flags>& flags)
                : iCore::MsgObject(thread, OwnedByThread), m_flags(flags)
            {
                m_socket = std::make_unique<UdpSocket>(thread, Utils::SafeRef<IUdpSocketToUser>(this));
                std::string problem = OxLogV2::CheckLogUdpAddress(address);
                if (problem.empty())
                {
                    const std::string::size_type colon = address.rfind(':');
                    const HostAddrOrError target = TryMakeHostAddr(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
                    if (target.m_addr)
                    {
                        m_target = *target.m_addr;
                    }
                    else
                    {
                        problem = target.m_error;
                    }
                }
                if (problem.empty())
                {
                    const HostAddr local(IsLoopback(m_target.Host()) ? SpecHost::LoopbackV4 : SpecHost::AnyV4, 0);
                    if (!m_socket->Bind(local))
                    {
                        problem = "can't bind to " + local.Host();
                    }
                }
                if (!problem.empty())
                {
                    // Reported by the output on its creator's thread (this thread must not write on
                    // the log while the creator waits for it).
                    m_flags->m_blocked = true;
                    m_startProblem = Utils::LocaleStringToUnicode(problem);
                }
            }

            const std::wstring& StartProblem() const { return m_startProblem; }

            ~Body() override { m_socket.reset(); }

            void Send(const std::wstring& text)
            {
                if (!m_flags->m_enabled || m_flags->m_blocked)
                {
                    return;
                }
                for (const std::string& piece : SplitLogDatagrams(Utils::WstringToUtf8(text)))
                {
                    m_socket->SendData(Utils::ByteArray(piece), m_target);
                }
            }

            void ReceiveData(SocketDataPtr) override {}

            void SocketErrorOccur(SocketErrorPtr error) override { Block(error->m_text); }

        private:
            void Block(const std::wstring& reason)
            {
                if (m_flags->m_blocked.exchange(true))
                {
                    return;
                }
                OxLogV2::RootNode().Add(OxLogV2::g_logError, L"UDP device error '{}'", reason);
            }

            std::shared_ptr<Flags> m_flags;
            std::unique_ptr<UdpSocket> m_socket;
            HostAddr m_target;
            std::wstring m_startProblem;
        };

        class LogUdpOutput : public OxLogV2::ILogUdpOutput
        {
        public:
            explicit LogUdpOutput(const std::string& address)
                : m_address(address), m_flags(std::make_shared<Flags>())
            {
                iCore::ThreadRunnerFuncProfile profile;
                profile.m_name = "log-udp-sock";
                profile.m_priority = Platform::Thread::LowPriority;
                m_runner.reset(new iCore::ThreadRunnerFunc(profile, [this](iCore::MsgThread& thread) {
                    m_body = new Body(thread, m_address, m_flags);
                }));
                if (!m_body->StartProblem().empty())
                {
                    OxLogV2::RootNode().Add(OxLogV2::g_logError, L"UDP device error '{}'", m_body->StartProblem());
                }
            }

            // Stops the thread; the body goes with it.
            ~LogUdpOutput() override { m_runner.reset(); }

            void Write(const std::wstring& text) override
            {
                Body* body = m_body;
                body->PutFunctor([body, text]() { body->Send(text); });
            }

            std::wstring Info() const override
            {
                return fmt::format(L"{} {} {}", OxLogV2::StringToWString(m_address),
                                   m_flags->m_enabled ? L"enabled" : L"disabled",
                                   m_flags->m_blocked ? L"blocked" : L"ok");
            }

            bool SetEnabled(bool enabled) override { return m_flags->m_enabled.exchange(enabled); }

        private:
            const std::string m_address;
            std::shared_ptr<Flags> m_flags;
            Body* m_body = nullptr;
            boost::scoped_ptr<iCore::ThreadRunnerFunc> m_runner;
        };

        struct Registration
        {
            Registration() { InstallLogUdpOutput(); }
        } g_registration;
    }  // namespace

    std::vector<std::string> SplitLogDatagrams(const std::string& utf8)
    {
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < utf8.size(); at += c_pieceSize)
        {
            std::string piece = utf8.substr(at, c_pieceSize);
            if (at + c_pieceSize < utf8.size())
            {
                piece += c_continued;
            }
            pieces.push_back(std::move(piece));
        }
        return pieces;
    }

    boost::shared_ptr<OxLogV2::ILogUdpOutput> CreateLogUdpOutput(const std::string& address)
    {
        return boost::make_shared<LogUdpOutput>(address);
    }

    void InstallLogUdpOutput()
    {
        OxLogV2::SetLogUdpOutputFactory(&CreateLogUdpOutput);
    }
}  // namespace OxNet
