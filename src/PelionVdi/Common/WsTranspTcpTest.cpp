/*
 * The constructor posts one task that creates the echo server, and the transport calls leave that
 * server and its state untouched.
 */
#include "PelionVdi/Common/WsTranspTcpTest.h"

#include "PelionVdi/Extras/TcpEchoServer.h"

namespace PelionVdi
{
    namespace Common
    {
        // The port is captured by value because the task runs after the constructor has returned;
        // until then m_test is null and Serving() is false.
        WsTranspTcpTest::WsTranspTcpTest(const OxLogV2::Log& parentLog, int delayMs, int port)
            : m_log(parentLog, "WsTcpEchoSrv")
        {
            // A delayed run dies with this object, so the task never meets a destroyed one.
            PutFunctor([this, port]() { StartEchoServer(port); }, delayMs, false);
        }

        WsTranspTcpTest::~WsTranspTcpTest()
        {
            // The server is released here, on the owning thread, while the m_log it was given
            // still exists.
            CheckContext();
            m_test.reset();
        }

        void WsTranspTcpTest::Send(const Utils::ByteArray&, bool)
        {
            CheckContext();
        }

        Utils::NotificationHandle WsTranspTcpTest::Subscribe(const EventFn&)
        {
            CheckContext();
            return Utils::NotificationHandle();
        }

        // A constant answer that reads no state, so it needs no thread check.
        bool WsTranspTcpTest::Connected() const
        {
            return false;
        }

        void WsTranspTcpTest::StartEchoServer(int port)
        {
            CheckContext();
            m_test = Extras::CreateTcpEchoServer(m_log, port);
            m_log.Add(OxLogV2::g_info, "TCP echo server at {} port", port);
        }
    }  // namespace Common
}  // namespace PelionVdi
