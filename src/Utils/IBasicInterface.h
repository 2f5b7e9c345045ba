#pragma once

namespace Utils
{
    // Root of the program's interfaces: objects are destroyed through it, nothing else.
    class IBasicInterface
    {
    public:
        virtual ~IBasicInterface() = default;
    };

    // Root of owned implementations held only to be destroyed (handles, guards, set-up results):
    // owners keep them as boost::shared_ptr<Utils::IVirtualDestroy>.
    class IVirtualDestroy
    {
    public:
        virtual ~IVirtualDestroy() = default;
    };
}  // namespace Utils
