#pragma once

// The ports a listener tries, in order, after the port of its own options failed.

#include <vector>

#include "RUV/ErrorsSubsystem.h"

namespace PelionVdi
{
    namespace Common
    {
        struct PortSet
        {
            PortSet() = default;
            explicit PortSet(std::vector<int> ports) : m_ports(std::move(ports)) {}

            bool Empty() const { return m_ports.empty(); }

            // Our own misuse on an empty set: hard assertion "!m_ports.empty()".
            int First() const
            {
                RUV_ASSERT(!m_ports.empty());
                return m_ports.front();
            }

            // The set less its first port; an empty set stays empty.
            PortSet WithoutFirst() const
            {
                if (m_ports.empty())
                {
                    return PortSet();
                }
                return PortSet(std::vector<int>(m_ports.begin() + 1, m_ports.end()));
            }

            std::vector<int> m_ports;
        };
    }  // namespace Common
}  // namespace PelionVdi
