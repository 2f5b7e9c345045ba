#pragma once

// An error of the WebSocket layer as its users receive it: a kind and a text.

#include <string>

#include "OxMeta/OxMetaEnum.h"

namespace OxWebSock
{
    // The kinds of errors. The first 24 names are those of Qt's QAbstractSocket::SocketError, so
    // that a Qt error converts by name (FromString without throwing; a name not in the table stays
    // UnknownSocketError); the values are positions in this table, never Qt's numbers. The last four
    // are the layer's own: a server that cannot listen or a pending connection that cannot be taken
    // (WsInitialError), a closed connection, a closed server, and a server error with a close code.
    OX_SMART_ENUM(WsErrorType, ConnectionRefusedError, RemoteHostClosedError, HostNotFoundError, SocketAccessError,
                  SocketResourceError, SocketTimeoutError, DatagramTooLargeError, NetworkError, AddressInUseError,
                  SocketAddressNotAvailableError, UnsupportedSocketOperationError, ProxyAuthenticationRequiredError,
                  SslHandshakeFailedError, UnfinishedSocketOperationError, ProxyConnectionRefusedError,
                  ProxyConnectionClosedError, ProxyConnectionTimeoutError, ProxyNotFoundError, ProxyProtocolError,
                  OperationError, SslInternalError, SslInvalidUserDataError, TemporaryError, UnknownSocketError,
                  WsInitialError, WsDisconnectedSocketError, WsDisconnectedServerError, WsServerError);

    struct WsError
    {
        WsError(WsErrorType type, const std::wstring& text) : m_type(type), m_text(text) {}

        WsErrorType m_type;
        std::wstring m_text;  // passed to users and logs unchanged
    };
}  // namespace OxWebSock
