/*
 * Releases a held mutex once: moving swaps the release function out, and the destructor runs it
 * where it remains.
 */
#include "Utils/LockGuard.h"

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    LockGuard::LockGuard(LockGuard&& other) noexcept { m_release.swap(other.m_release); }

    LockGuard::~LockGuard()
    {
        if (m_release)
        {
            RUV::TryCatchUnexpected(m_release, RUV::TryCatchAlways, L"Utils::LockGuard");
            m_release.clear();
        }
    }
}  // namespace Utils
