/* vchhost: a virtualisation client cut down to what the plug-in may rely on of one, written in C
 * against the plug-in's own declaration of the channel interface (VChannelApi.h). It loads the
 * loader shim, hands the shim's entry a table of plain C functions, reports the client's events,
 * and ends its process the way it is told. The test that runs it (vchclientend) plays the hosted
 * side and decides the steps, over a UNIX socket.
 *
 *   vchhost --shim PATH --entry plain|ex --end return|exit|thread|dlclose|sigterm --status N --peer SOCKET
 *
 * Frames on the socket, both ways: a type byte, a 32-bit length in the host's order, the bytes.
 *   to the test:   'W' a message the plug-in wrote (completed inside the write call); 'R' a report:
 *                  "entry <result>", "opened <0|1>", "disconnected <n> us", "terminated <n> us" (the
 *                  event's length), "ending", "write stuck" (the first write that will not return),
 *                  "landed <inside|after> the event <n> us after its start" (a racing end),
 *                  "dlclose-ms <n> rc <dlclose's result>", and from the last exit handler
 *                  "exit-ms <n> (...)" (from the start of the end: main's return, exit() on the main
 *                  thread or on a thread of the client's own while the main thread waits for it, the
 *                  signal handler, or the return after dlclose; then the share of the main thread's
 *                  thread-local objects with the handlers registered after the entry, of those
 *                  registered during it and of those before it), after it, when asked, one
 *                  "atexit\t..." line per registration of an exit-time function (see
 *                  ReportRegistrations) and "atexit-end <count>".
 *   from the test: 'C' the initialised and connected events; 'D' a hosted message (1..1600 bytes,
 *                  delivered in chunks of at most 700); 'X' the disconnect; 'T' the termination;
 *                  'E' the end. With --end sigterm the test sends SIGTERM instead, whose handler
 *                  calls exit(). 'X' and 'T' may carry a delay in microseconds (decimal text): the
 *                  end then races the event (RaceEvent). 'B': every write of the plug-in from now on
 *                  never returns. 'A': list the registrations at the end. A closed socket ends the
 *                  program with 3.
 * Exit status: N, the client's own; 2 for unusable arguments or a set-up that failed. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "VMware/Shared/VChannelApi.h"

enum
{
    c_maxMessage = 1600,
    c_chunk = 700
};

static int g_peer = -1;
static pthread_mutex_t g_sendLock = PTHREAD_MUTEX_INITIALIZER;
static int g_ex = 0;
static int g_status = 0;
static struct timespec g_endStart;
static volatile sig_atomic_t g_ending = 0;

static pthread_t g_mainThread;
static const char* g_end = "";
/* 'B': from then on every write of the plug-in stays inside the client for good. */
static atomic_int g_writesStuck;
static atomic_flag g_stuckReported = ATOMIC_FLAG_INIT;
/* 'A': the last exit handler lists the registrations. */
static atomic_int g_listRegistrations;

static PCHANNEL_INIT_EVENT_FN g_initFn;
static PCHANNEL_INIT_EVENT_EX_FN g_initFnEx;
static PCHANNEL_OPEN_EVENT_FN g_openFn;
static PCHANNEL_OPEN_EVENT_EX_FN g_openFnEx;
static void* g_userParam;
static char g_initHandleMark;
static const VCUINT c_openHandle = 7;

static long long MsBetween(const struct timespec* from, const struct timespec* to)
{
    return (long long)(to->tv_sec - from->tv_sec) * 1000 + (to->tv_nsec - from->tv_nsec) / 1000000;
}

static long long MsSince(const struct timespec* from)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return MsBetween(from, &now);
}

/* Whole or not at all; write(2) only, so that the exit handler and the signal handler may use it.
 * SIGTERM waits while the lock is held: its handler reports too, and on the thread that holds the
 * lock it would wait for itself (the test reads a report as soon as its bytes are out, and may
 * send the signal while the write is still returning). */
static void SendFrame(char type, const void* data, uint32_t size)
{
    char header[5];
    const char* parts[2] = {header, (const char*)data};
    size_t sizes[2] = {sizeof header, size};
    header[0] = type;
    memcpy(header + 1, &size, sizeof size);
    sigset_t term;
    sigset_t saved;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &saved);
    pthread_mutex_lock(&g_sendLock);
    for (int i = 0; i < 2; ++i)
    {
        size_t done = 0;
        while (done < sizes[i])
        {
            const ssize_t n = write(g_peer, parts[i] + done, sizes[i] - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += (size_t)n;
        }
    }
    pthread_mutex_unlock(&g_sendLock);
    pthread_sigmask(SIG_SETMASK, &saved, NULL);
}

static void Report(const char* text)
{
    SendFrame('R', text, (uint32_t)strlen(text));
}

static int ReadAll(void* data, size_t size)
{
    size_t done = 0;
    while (done < size)
    {
        const ssize_t n = read(g_peer, (char*)data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        done += (size_t)n;
    }
    return 1;
}

/* --- the exit-time functions registered in the process
 *
 * This definition takes the place of the C library's for every object of the process (the program
 * exports it, and the dynamic linker finds the program's first): each registration is recorded in
 * order, then handed to the real function, so the order of the records is the order of the
 * registrations (exit() runs them the other way round). Under AddressSanitizer the runtime linked
 * into the program defines it too, weakly, and gives way; the next definition after the program is
 * the C library's in both builds. */

struct Registration
{
    void (*fn)(void*);
    void* arg;
    void* dso;
};

enum
{
    c_maxRegistrations = 8192
};

typedef int (*CxaAtexitFn)(void (*)(void*), void*, void*);
static pthread_mutex_t g_registrationLock = PTHREAD_MUTEX_INITIALIZER;
static struct Registration g_registrations[c_maxRegistrations];
static int g_registrationCount;

int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
int __cxa_atexit(void (*fn)(void*), void* arg, void* dso)
{
    /* Looked up outside the lock: a library's constructors register while its loader holds the
     * dynamic linker's lock, which dlsym takes too. */
    static _Atomic(CxaAtexitFn) s_real;
    CxaAtexitFn real = atomic_load(&s_real);
    if (real == NULL)
    {
        void* const found = dlsym(RTLD_NEXT, "__cxa_atexit");
        memcpy(&real, &found, sizeof real);
        atomic_store(&s_real, real);
    }
    pthread_mutex_lock(&g_registrationLock);
    if (g_registrationCount < c_maxRegistrations)
    {
        const struct Registration r = {fn, arg, dso};
        g_registrations[g_registrationCount] = r;
    }
    ++g_registrationCount;
    /* Under the lock: two threads that register at once are recorded in the order they are run. */
    const int rc = real != NULL ? real(fn, arg, dso) : -1;
    pthread_mutex_unlock(&g_registrationLock);
    return rc;
}

/* "<file>+0x<offset>" of an address in a loaded object, "vchhost" for the program's own, "0" for a
 * null one. */
static void Locate(const void* address, char* text, size_t size)
{
    Dl_info info;
    Dl_info own;
    if (address == NULL)
    {
        snprintf(text, size, "0");
    }
    else if (dladdr(address, &info) == 0 || info.dli_fbase == NULL)
    {
        snprintf(text, size, "?+%p", address);
    }
    else
    {
        const int program = dladdr(&g_registrationCount, &own) != 0 && own.dli_fbase == info.dli_fbase;
        snprintf(text, size, "%s+0x%lx", program ? "vchhost" : info.dli_fname,
                 (unsigned long)((const char*)address - (const char*)info.dli_fbase));
    }
}

/* One report a registration, in order: "atexit\t<n>\t<registering object>\t<function>\t<its
 * dynamic symbol or ->\t<argument>", each place as Locate writes it (the registering object's is
 * where its dso handle lies). */
static void ReportRegistrations(void)
{
    pthread_mutex_lock(&g_registrationLock);
    const int count = g_registrationCount;
    pthread_mutex_unlock(&g_registrationLock);
    for (int i = 0; i < count && i < c_maxRegistrations; ++i)
    {
        const struct Registration r = g_registrations[i];
        void* code;
        char dso[1200];
        char fn[1200];
        char arg[1200];
        char text[4000];
        Dl_info info;
        memcpy(&code, &r.fn, sizeof code);
        Locate(r.dso, dso, sizeof dso);
        Locate(code, fn, sizeof fn);
        Locate(r.arg, arg, sizeof arg);
        const char* symbol = dladdr(code, &info) != 0 && info.dli_sname != NULL ? info.dli_sname : "-";
        snprintf(text, sizeof text, "atexit\t%d\t%s\t%s\t%s\t%s", i, dso, fn, symbol, arg);
        Report(text);
    }
    char end[64];
    snprintf(end, sizeof end, "atexit-end %d", count);
    Report(end);
}

/* --- the client's side of the channel */

static void Connection(VCUINT event, void* data, VCUINT length)
{
    if (g_initFn != NULL)
        g_initFn(&g_initHandleMark, event, data, length);
    if (g_initFnEx != NULL)
        g_initFnEx(g_userParam, &g_initHandleMark, event, data, length);
}

static void ChannelEvent(VCUINT event, void* data, VCUINT length, VCUINT total, VCUINT flags)
{
    if (g_openFn != NULL)
        g_openFn(c_openHandle, event, data, length, total, flags);
    if (g_openFnEx != NULL)
        g_openFnEx(g_userParam, c_openHandle, event, data, length, total, flags);
}

static VCUINT Init(void** initHandle, CHANNEL_DEF* channel, int32_t count, VCUINT version, PCHANNEL_INIT_EVENT_FN fn)
{
    (void)channel, (void)count, (void)version;
    *initHandle = &g_initHandleMark;
    g_initFn = fn;
    return CHANNEL_RC_OK;
}

static VCUINT InitEx(void* userParam, void* clientContext, void* initHandle, CHANNEL_DEF* channel, int32_t count,
                     VCUINT version, PCHANNEL_INIT_EVENT_EX_FN fn)
{
    (void)clientContext, (void)initHandle, (void)channel, (void)count, (void)version;
    g_userParam = userParam;
    g_initFnEx = fn;
    return CHANNEL_RC_OK;
}

static VCUINT Open(void* initHandle, VCUINT* openHandle, char* name, PCHANNEL_OPEN_EVENT_FN fn)
{
    (void)initHandle, (void)name;
    *openHandle = c_openHandle;
    g_openFn = fn;
    return CHANNEL_RC_OK;
}

static VCUINT OpenEx(void* initHandle, VCUINT* openHandle, char* name, PCHANNEL_OPEN_EVENT_EX_FN fn)
{
    (void)initHandle, (void)name;
    *openHandle = c_openHandle;
    g_openFnEx = fn;
    return CHANNEL_RC_OK;
}

static VCUINT Close(VCUINT openHandle)
{
    (void)openHandle;
    return CHANNEL_RC_OK;
}

static VCUINT CloseEx(void* initHandle, VCUINT openHandle)
{
    (void)initHandle, (void)openHandle;
    return CHANNEL_RC_OK;
}

/* A write that never returns, as of a client whose network has stopped under it: the calling
 * thread stays here until the process ends, holding no lock of the client's. */
static void StayInsideWrite(void)
{
    if (!atomic_flag_test_and_set(&g_stuckReported))
    {
        Report("write stuck");
    }
    for (;;)
    {
        pause();
    }
}

static VCUINT Write(VCUINT openHandle, void* data, VCUINT length, void* userData)
{
    (void)openHandle;
    if (atomic_load(&g_writesStuck))
    {
        StayInsideWrite();
    }
    SendFrame('W', data, length);
    ChannelEvent(CHANNEL_EVENT_WRITE_COMPLETE, userData, 0, 0, 0);
    return CHANNEL_RC_OK;
}

static VCUINT WriteEx(void* initHandle, VCUINT openHandle, void* data, VCUINT length, void* userData)
{
    (void)initHandle;
    return Write(openHandle, data, length, userData);
}

static void Deliver(char* message, VCUINT size)
{
    for (VCUINT at = 0; at < size; at += c_chunk)
    {
        const VCUINT length = size - at < c_chunk ? size - at : c_chunk;
        const VCUINT flags = (at == 0 ? CHANNEL_FLAG_FIRST : 0) | (at + length == size ? CHANNEL_FLAG_LAST : 0);
        ChannelEvent(CHANNEL_EVENT_DATA_RECEIVED, message + at, length, size, flags);
    }
}

/* --- the end */

static void MarkEnd(void)
{
    clock_gettime(CLOCK_MONOTONIC, &g_endStart);
    g_ending = 1;
}

/* Marks registered just before and just after the entry call run on either side of what the
 * plug-in registered during it (its exit handler, the static objects its start-up made): the
 * report says where the time went. */
static struct timespec g_markAfterEntry;
static struct timespec g_markBeforeEntry;
static void MarkAfterEntry(void)
{
    clock_gettime(CLOCK_MONOTONIC, &g_markAfterEntry);
}
static void MarkBeforeEntry(void)
{
    clock_gettime(CLOCK_MONOTONIC, &g_markBeforeEntry);
}

/* Registered before the shim is loaded: runs after every exit handler the shim and the plug-in
 * registered. */
static void LastExitHandler(void)
{
    char text[224];
    struct timespec now;
    if (atomic_load(&g_listRegistrations))
        ReportRegistrations();
    if (!g_ending)
        return;
    clock_gettime(CLOCK_MONOTONIC, &now);
    snprintf(text, sizeof text,
             "exit-ms %lld (the main thread's thread-local objects and the handlers registered after the entry %lld ms, "
             "during it %lld ms, before it %lld ms)",
             MsBetween(&g_endStart, &now), MsBetween(&g_endStart, &g_markAfterEntry),
             MsBetween(&g_markAfterEntry, &g_markBeforeEntry), MsBetween(&g_markBeforeEntry, &now));
    Report(text);
}

/* A thread of the client's that ends the process while the main thread waits for it: the main
 * thread's thread-local objects never go. */
static void* ExitOnThread(void* unused)
{
    (void)unused;
    MarkEnd();
    exit(g_status);
}

/* --- an end that races the disconnect or the termination
 *
 * The racer starts right before the main thread calls the event and, the given delay after the
 * event began, ends the process the way --end says: exit() on the racer itself (thread), or
 * SIGTERM at the main thread, whose handler calls exit() wherever the main thread is (sigterm).
 * Whoever ends the process first reports where that landed.
 *
 * A signal that finds the main thread running in the C library, the dynamic linker or this
 * program (under the sanitizers their runtime, with its allocator) is let go, and the racer sends
 * another a moment later: an exit() from there would wait, whatever the plug-in does, for the
 * allocator's lock the interrupted thread holds. One that finds it waiting in a system call there
 * (a join, a lock, a condition: most of the event's time) ends the process. */

static atomic_int g_eventPhase; /* 0 not yet called, 1 inside, 2 returned */
static struct timespec g_eventStart;
static long g_raceDelayUs;
static atomic_int g_signalsLetGo;

struct CodeRange
{
    uintptr_t from, to;
};
static struct CodeRange g_libraryCode[16];
static int g_libraryCodeCount;

static int AddLibraryCode(struct dl_phdr_info* info, size_t size, void* unused)
{
    (void)size, (void)unused;
    const char* name = info->dlpi_name != NULL ? info->dlpi_name : "";
    if (name[0] != '\0' && strstr(name, "/libc.so") == NULL && strstr(name, "/ld-linux") == NULL)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if (segment->p_type == PT_LOAD && (segment->p_flags & PF_X) != 0 && g_libraryCodeCount < 16)
        {
            const uintptr_t from = (uintptr_t)info->dlpi_addr + segment->p_vaddr;
            const struct CodeRange range = {from, from + segment->p_memsz};
            g_libraryCode[g_libraryCodeCount++] = range;
        }
    }
    return 0;
}

/* Async-signal-safe: the ranges are read at the start. */
static int RunningInLibraryCode(const void* context)
{
#if defined(__x86_64__)
    const uintptr_t pc = (uintptr_t)((const ucontext_t*)context)->uc_mcontext.gregs[REG_RIP];
    for (int i = 0; i < g_libraryCodeCount; ++i)
    {
        if (pc >= g_libraryCode[i].from + 2 && pc + 2 <= g_libraryCode[i].to)
        {
            /* Waiting in the kernel: at a syscall instruction (0f 05) that the kernel will restart
             * after the handler, or right behind one whose wait the signal cut short (EINTR). A
             * system call that has just returned otherwise (an mmap inside the allocator, under its
             * lock) is running code. */
            const unsigned char* const code = (const unsigned char*)pc;
            const long long result = (long long)((const ucontext_t*)context)->uc_mcontext.gregs[REG_RAX];
            const int restarted = code[0] == 0x0f && code[1] == 0x05;
            const int interrupted = code[-2] == 0x0f && code[-1] == 0x05 && result == -EINTR;
            return !(restarted || interrupted);
        }
    }
#else
    (void)context;
#endif
    return 0;
}

static long long UsSince(const struct timespec* from)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)(now.tv_sec - from->tv_sec) * 1000000 + (now.tv_nsec - from->tv_nsec) / 1000;
}

static void ReportLanding(void)
{
    static const char* const c_phases[] = {"before", "inside", "after"};
    const int phase = atomic_load(&g_eventPhase);
    char text[96];
    snprintf(text, sizeof text, "landed %s the event %lld us after its start (signals let go: %d)", c_phases[phase],
             phase == 0 ? 0LL : UsSince(&g_eventStart), atomic_load(&g_signalsLetGo));
    Report(text);
}

static void* Racer(void* unused)
{
    (void)unused;
    while (atomic_load(&g_eventPhase) == 0)
    {
        sched_yield();
    }
    struct timespec at = g_eventStart;
    at.tv_nsec += (g_raceDelayUs % 1000000) * 1000;
    at.tv_sec += g_raceDelayUs / 1000000 + at.tv_nsec / 1000000000;
    at.tv_nsec %= 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR)
    {
    }
    if (strcmp(g_end, "thread") == 0)
    {
        ReportLanding();
        MarkEnd();
        exit(g_status);
    }
    /* Until a handler ends the process. */
    for (;;)
    {
        const int letGo = atomic_load(&g_signalsLetGo);
        pthread_kill(g_mainThread, SIGTERM);
        const struct timespec tick = {0, 50000};
        while (atomic_load(&g_signalsLetGo) == letGo)
        {
            nanosleep(&tick, NULL);
        }
        nanosleep(&tick, NULL);
    }
}

/* Reports the event's length when it returns; with a race, the main thread then waits for the
 * racer, which ends the process. */
static int RaceEvent(VCUINT event, const char* name, const char* delay, uint32_t size)
{
    char text[64];
    pthread_t racer;
    const int racing = size > 0;
    if (racing)
    {
        g_raceDelayUs = strtol(delay, NULL, 10);
        if (pthread_create(&racer, NULL, &Racer, NULL) != 0)
            return 0;
    }
    clock_gettime(CLOCK_MONOTONIC, &g_eventStart);
    if (racing)
        atomic_store(&g_eventPhase, 1);
    Connection(event, NULL, 0);
    if (racing)
        atomic_store(&g_eventPhase, 2);
    snprintf(text, sizeof text, "%s %lld us", name, UsSince(&g_eventStart));
    Report(text);
    if (racing)
        pthread_join(racer, NULL);
    return 1;
}

static void OnSigterm(int sig, siginfo_t* info, void* context)
{
    (void)sig, (void)info;
    if (atomic_load(&g_eventPhase) == 1 && RunningInLibraryCode(context))
    {
        atomic_fetch_add(&g_signalsLetGo, 1);
        return;
    }
    if (atomic_load(&g_eventPhase) != 0)
        ReportLanding();
    MarkEnd();
    exit(g_status);
}

static int Usage(const char* why)
{
    fprintf(stderr, "vchhost: %s\nusage: vchhost --shim PATH --entry plain|ex --end return|exit|thread|dlclose|sigterm "
                    "--status N --peer SOCKET\n", why);
    return 2;
}

int main(int argc, char** argv)
{
    const char *shim = NULL, *entry = NULL, *end = NULL, *peer = NULL;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (strcmp(argv[i], "--shim") == 0)
            shim = argv[i + 1];
        else if (strcmp(argv[i], "--entry") == 0)
            entry = argv[i + 1];
        else if (strcmp(argv[i], "--end") == 0)
            end = argv[i + 1];
        else if (strcmp(argv[i], "--status") == 0)
            g_status = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--peer") == 0)
            peer = argv[i + 1];
        else
            return Usage(argv[i]);
    }
    if (shim == NULL || entry == NULL || end == NULL || peer == NULL || argc % 2 == 0)
        return Usage("an argument is missing");
    g_ex = strcmp(entry, "ex") == 0;
    g_end = end;
    g_mainThread = pthread_self();
    const int sigterm = strcmp(end, "sigterm") == 0;
    if ((!g_ex && strcmp(entry, "plain") != 0) ||
        (!sigterm && strcmp(end, "return") != 0 && strcmp(end, "exit") != 0 && strcmp(end, "thread") != 0 &&
         strcmp(end, "dlclose") != 0))
        return Usage("unknown --entry or --end");

    atexit(&LastExitHandler);
    /* The test prints a client's stacks when it does not end, from a debugger that is not this
     * process's parent: a kernel that limits tracing to ancestors lets it in. */
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    if (sigterm)
    {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = &OnSigterm;
        action.sa_flags = SA_SIGINFO;
        dl_iterate_phdr(&AddLibraryCode, NULL);
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, NULL);
    }

    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(peer) >= sizeof address.sun_path)
        return Usage("--peer is too long");
    strcpy(address.sun_path, peer);
    g_peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_peer < 0 || connect(g_peer, (const struct sockaddr*)&address, sizeof address) != 0)
    {
        perror("vchhost: the test's socket");
        return 2;
    }

    void* library = dlopen(shim, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL)
    {
        fprintf(stderr, "vchhost: %s\n", dlerror());
        return 2;
    }
    static CHANNEL_ENTRY_POINTS table = {CHANNEL_ENTRY_POINTS_SIZE, 1, &Init, &Open, &Close, &Write};
    static CHANNEL_ENTRY_POINTS_EX tableEx = {CHANNEL_ENTRY_POINTS_SIZE, 1, &InitEx, &OpenEx, &CloseEx, &WriteEx};
    VCBOOL started = 0;
    atexit(&MarkBeforeEntry);
    if (g_ex)
    {
        const PVIRTUALCHANNELENTRYEX fn = (PVIRTUALCHANNELENTRYEX)dlsym(library, "VirtualChannelEntryEx");
        started = fn != NULL ? fn(&tableEx, &g_initHandleMark) : 0;
    }
    else
    {
        const PVIRTUALCHANNELENTRY fn = (PVIRTUALCHANNELENTRY)dlsym(library, "VirtualChannelEntry");
        started = fn != NULL ? fn(&table) : 0;
    }
    atexit(&MarkAfterEntry);
    char text[64];
    snprintf(text, sizeof text, "entry %d", (int)started);
    Report(text);

    static char message[c_maxMessage + 1];
    for (;;)
    {
        char header[5];
        uint32_t size = 0;
        if (!ReadAll(header, sizeof header))
            return 3;
        memcpy(&size, header + 1, sizeof size);
        if (size > c_maxMessage || !ReadAll(message, size))
            return 3;
        message[size] = '\0';
        switch (header[0])
        {
        case 'C':
            Connection(CHANNEL_EVENT_INITIALIZED, NULL, 0);
            Connection(CHANNEL_EVENT_CONNECTED, "vchhost-server", (VCUINT)strlen("vchhost-server"));
            Report(g_openFn != NULL || g_openFnEx != NULL ? "opened 1" : "opened 0");
            break;
        case 'D':
            if (size > 0)
                Deliver(message, size);
            break;
        case 'X':
            if (!RaceEvent(CHANNEL_EVENT_DISCONNECTED, "disconnected", message, size))
                return 2;
            break;
        case 'T':
            if (!RaceEvent(CHANNEL_EVENT_TERMINATED, "terminated", message, size))
                return 2;
            break;
        case 'B':
            atomic_store(&g_writesStuck, 1);
            break;
        case 'A':
            atomic_store(&g_listRegistrations, 1);
            break;
        case 'E':
            Report("ending");
            if (strcmp(end, "dlclose") == 0)
            {
                struct timespec from;
                clock_gettime(CLOCK_MONOTONIC, &from);
                const int closed = dlclose(library);
                snprintf(text, sizeof text, "dlclose-ms %lld rc %d", MsSince(&from), closed);
                Report(text);
            }
            if (strcmp(end, "thread") == 0)
            {
                pthread_t thread;
                if (pthread_create(&thread, NULL, &ExitOnThread, NULL) != 0)
                    return 2;
                pthread_join(thread, NULL);
                return 2; /* exit() never returns */
            }
            MarkEnd();
            if (strcmp(end, "exit") == 0)
                exit(g_status);
            return g_status;
        default:
            return Usage("unknown frame from the test");
        }
    }
}
