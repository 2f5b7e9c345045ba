// A program with one deliberate fault of a kind the sanitizers report, for the tests that show that
// such a report in a child process fails the test that started it.
//     SanitizerFaultyChild heap-overflow|signed-overflow|leak
// It writes "faulting" on its standard output before the fault, and "survived" after it, which only
// a build without the sanitizers reaches (the fault is then undefined or unnoticed).

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
    // Out of the compiler's sight: the faults happen at run time, where only the sanitizers see them.
    __attribute__((noinline)) void Store(char* block, int at) { block[at] = 1; }

    __attribute__((noinline)) int Add(int a, int b) { return a + b; }

    void* volatile g_block = nullptr;

    __attribute__((noinline)) void Drop() { g_block = nullptr; }
}

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    std::puts("faulting");
    std::fflush(stdout);
    if (std::strcmp(argv[1], "heap-overflow") == 0)
    {
        char* const block = static_cast<char*>(std::malloc(8));
        Store(block, 8 + argc);
        std::free(block);
    }
    else if (std::strcmp(argv[1], "signed-overflow") == 0)
        std::printf("%d\n", Add(INT_MAX, argc));
    else if (std::strcmp(argv[1], "leak") == 0)
    {
        g_block = std::malloc(48);
        Drop();
    }
    else
        return 2;
    std::puts("survived");
    return 0;
}
