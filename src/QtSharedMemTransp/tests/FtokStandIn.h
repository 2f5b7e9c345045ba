#pragma once

// The test program's stand-in for the C library's ftok (defined in ShmOwnedSegment_test.cpp, which
// every call of the program reaches, Qt's included): a key file whose inode agrees with a
// stranger's key file's in the bits ftok keeps is not to be had on demand, so a test names the key
// that a path's next calls give. Any thread.

#include <sys/ipc.h>

#include <string>
#include <vector>

namespace FtokStandIn
{
    // The next `times` calls for path give key (a collision set before is replaced).
    void Collide(const std::string& path, key_t key, int times = 1);

    // Every call for a path that begins with prefix gives key, until Withdraw (a collision set
    // before is replaced).
    void CollideUnder(const std::string& prefix, key_t key);

    // Ends the collision; whether some of its calls were still to come (the path was asked for
    // fewer times than set).
    bool Withdraw();

    // Starts recording the paths asked for (a recording under way starts over)...
    void StartRecording();
    // ...and stops it: the paths asked for since, in order.
    std::vector<std::string> StopRecording();
}  // namespace FtokStandIn
