// A stand-in for a C++ runtime library that the shim loads on Dell ThinOS before the plug-in.

extern "C" __attribute__((visibility("default"))) int OxStandInRuntime()
{
    return 1;
}
