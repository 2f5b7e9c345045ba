#pragma once

// What every fuzz target shares: the process set-up, a scratch folder for the targets whose code
// under test reads or writes files, and a reader that takes parameters off the front of an input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace OxFuzz
{
    // Call first from LLVMFuzzerInitialize. A hard assertion of the system ends the process with
    // SIGTERM, which libFuzzer takes for an interruption and records nothing; from here on it is an
    // abort instead, so libFuzzer saves the input as a crash.
    void InitProcess();

    // Stops the process with the message when a target's own oracle finds the code under test
    // wrong: an abort, so libFuzzer records the input.
    [[noreturn]] void Fail(const std::string& message);

    // Makes the process's scratch folder "<$TMPDIR, or /tmp>/<prefix>-XXXXXX" (scripts/fuzz.sh sets
    // TMPDIR per target) and returns its path; it is removed with all it holds at a normal exit.
    // Call once, from LLVMFuzzerInitialize. A folder that cannot be made stops the process (Fail).
    std::string MakeScratchFolder(const std::string& prefix);

    // Lengths of the pieces a stream of `size` bytes is fed in, for the readers of byte streams:
    // none empty, each 1..seed bytes from a small generator, or the whole stream at once for seed 0.
    std::vector<std::size_t> PieceLengths(std::size_t size, std::uint8_t seed);

    // Parameters first, then the payload: each Take shortens what Rest returns. An input too short
    // for a parameter gives 0 for it, so every input is a valid one.
    class InputReader
    {
    public:
        InputReader(const std::uint8_t* data, std::size_t size) : m_pos(data), m_end(data + size) {}

        std::uint8_t TakeByte()
        {
            return m_pos < m_end ? *m_pos++ : 0;
        }

        const std::uint8_t* Rest() const { return m_pos; }
        std::size_t RestSize() const { return static_cast<std::size_t>(m_end - m_pos); }

    private:
        const std::uint8_t* m_pos;
        const std::uint8_t* const m_end;
    };
}  // namespace OxFuzz
