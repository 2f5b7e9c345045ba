#include <csignal>

#include <malloc.h>

#include "AppUtils/AppStart.h"

int main(int argc, char** argv)
{
    // A peer that closes its socket (the engine, a link, a log reader on a pipe) must show as a
    // failed write, never end the media host. Our own process: no handler is involved, and children
    // get their signals back to the defaults when they are started.
    std::signal(SIGPIPE, SIG_IGN);
    // The relay turns each engine text into wide strings several times its size: keep such blocks
    // in the heap instead of mapping and unmapping pages for every message.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
    return AppUtils::AppStart(argc, argv);
}
