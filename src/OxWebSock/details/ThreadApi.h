#pragma once

// The WebSocket thread's root object as the two halves of WebSocket objects see it.
//
// Every Qt-side half (a connection or a server) is a QObject without a Qt parent, owned by the
// root object; the user side removes it by dropping its last reference to it (the reference's
// release function is IParentApi::RemoveFn of that half).

#include <string>

#include <boost/function.hpp>

#include "OxLogV2/LazyLog.h"
#include "OxLogV2/Log.h"
#include "OxWebSock/WsThread.h"
#include "OxWebSock/details/WsTypes.h"

class QObject;

namespace OxWebSock
{
    namespace details
    {
        // Called on the WebSocket thread (queued through GetThreadApi's reference).
        class IThreadApi : public Utils::IBasicInterface
        {
        public:
            virtual void CreateWebSocket(const WebSockOwnerRef& owner, const WebSockOptions& options) = 0;
            virtual void CreateWebSocketServer(const WebSockSrvOwnerRef& owner, const WebSockSrvOptions& options) = 0;
        };

        // What a Qt-side half asks of its parent; WebSocket thread only.
        class IParentApi : public Utils::IBasicInterface
        {
        public:
            // Returns the new child, or null when it was not made (its owner was already gone).
            using SyncCreateChildFn = boost::function<QObject*()>;

            // Removes and destroys the child; deferred while a child is being constructed.
            virtual void RemoveFn(QObject* obj) = 0;
            virtual void SyncCreateChild(const SyncCreateChildFn& fn) = 0;
            virtual DetailStats& GetStats() = 0;
        };

        // Starts the thread on the first call; any thread; a QCoreApplication must exist (hard
        // assertion "QCoreApplication::instance()").
        Utils::CtRef<IThreadApi*> GetThreadApi();
        WorkStats FinalizeThreadApi();

        // The node "OxWebSock" under the root, made on first use.
        const OxLogV2::Log& LogNode();

        // A per-object node "<name>-<n>" under "OxWebSock", level 16, made on first use.
        class WebSockLog : public OxLogV2::OxLazyLog
        {
        public:
            explicit WebSockLog(const std::string& name);
        };

        // The Qt-side halves, made on the WebSocket thread by the root object. They return null
        // (and log why) when the owner is already gone: a normal race with the owner's
        // destruction, not a fault.
        QObject* CreateClientSockHalf(const WebSockOwnerRef& owner, const WebSockOptions& options, IParentApi& parent);
        QObject* CreateServerHalf(const WebSockSrvOwnerRef& owner, const WebSockSrvOptions& options,
                                  IParentApi& parent);
    }  // namespace details
}  // namespace OxWebSock
