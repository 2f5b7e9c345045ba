#pragma once

namespace RUV
{
    // Per-thread state of the error layer. A thread that never set anything has no state and reads
    // the defaults. Needs no lock: each thread sees only its own.
    class RuvThreadState
    {
    public:
        static bool StackTracesDisabled();
        static void SetStackTracesDisabled(bool disabled);
    };
}  // namespace RUV
