#include "RUV/RuvThreadState.h"

namespace RUV
{
    namespace
    {
        // Constant-initialised: usable from static initialisers of other files, before main.
        thread_local bool t_stackTracesDisabled = false;
    }  // namespace

    bool RuvThreadState::StackTracesDisabled()
    {
        return t_stackTracesDisabled;
    }

    void RuvThreadState::SetStackTracesDisabled(bool disabled)
    {
        t_stackTracesDisabled = disabled;
    }
}  // namespace RUV
