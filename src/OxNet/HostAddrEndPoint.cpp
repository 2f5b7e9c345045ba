#include "OxNet/HostAddrEndPoint.h"

#include <boost/optional.hpp>

#include "RUV/ErrorsSubsystem.h"

namespace OxNet
{
    namespace
    {
        // The address and port of a HostAddr that needs no resolution.
        boost::optional<boost::asio::ip::address> NumericAddress(const HostAddr& addr)
        {
            RUV_ASSERT(!addr.IsEmpty());
            if (!addr.Service().empty())
            {
                return boost::none;
            }
            return IpAddressFromText(addr.Host());
        }

        template <class TEndPoint>
        bool TryConvertEndPoint(const HostAddr& addr, TEndPoint& endPoint)
        {
            const boost::optional<boost::asio::ip::address> ip = NumericAddress(addr);
            if (!ip)
            {
                return false;
            }
            // A consistent address without a service has its port in 0..65535.
            endPoint = TEndPoint(*ip, static_cast<unsigned short>(addr.Port()));
            return true;
        }
    }  // namespace

    bool TryConvertTcpEndPoint(const HostAddr& addr, boost::asio::ip::tcp::endpoint& endPoint)
    {
        return TryConvertEndPoint(addr, endPoint);
    }

    bool TryConvertUdpEndPoint(const HostAddr& addr, boost::asio::ip::udp::endpoint& endPoint)
    {
        return TryConvertEndPoint(addr, endPoint);
    }
}  // namespace OxNet
