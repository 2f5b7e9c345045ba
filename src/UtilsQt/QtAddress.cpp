/*
 * Strips the port from an address text and lets QHostAddress judge the rest.
 */
#include "UtilsQt/QtAddress.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QString>

namespace UtilsQt
{
    std::string CutPort(const std::string& address)
    {
        const std::string::size_type colon = address.rfind(':');
        return colon == std::string::npos ? address : address.substr(0, colon);
    }

    bool IsIPv4(const std::string& address)
    {
        const QHostAddress host(QString::fromUtf8(CutPort(address).c_str()));
        return host.protocol() == QAbstractSocket::IPv4Protocol;
    }
}  // namespace UtilsQt
