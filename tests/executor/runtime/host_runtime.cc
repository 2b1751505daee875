// The fiber runtime behind host_runtime.h. Single-threaded: every GPU thread
// of a launch is a fiber on the calling OS thread, switched by a hand-written
// stack switch: about 30 ns a round trip here (of which the floating-point
// control words take 7), against about 500 ns for swapcontext, which makes a
// signal-mask system call on every switch. A fiber's block and resume
// through the scheduler costs about 50 ns (HostRuntimeCost prints both).
#include "host_runtime.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

// Under AddressSanitizer the switches are announced (its fake stacks and
// stack bounds follow the fiber) and reused stacks unpoisoned.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define HOSTEXEC_ASAN 1
#else
#define HOSTEXEC_ASAN 0
#endif

#if !defined(__x86_64__)
#error "the fiber switch is written for x86-64"
#endif

// ---- the stack switch ----
// hostexec_switch(save, load): pushes the callee-saved registers and the
// floating-point control words (MXCSR rounding / flush modes and the x87
// control word are callee-saved in the SysV ABI), stores the stack pointer
// to *save, loads `load` and pops the same frame from there.
// hostexec_trampoline: a new fiber's first return lands here with the entry
// function in r13 and its argument in r12; the entry never returns.
extern "C" void hostexec_switch(void** save, void* load);
extern "C" void hostexec_trampoline();

// The saved frame is 64 bytes: the control words at the bottom (MXCSR at offset 0, x87 at 4), then
// r15, r14, r13, r12, rbx, rbp and the return address. init_fiber builds the same frame by hand,
// so a change to the push order, or a further register, must be made in both places. In the
// trampoline, the undefined rip ends a backtrace at the fiber's base, and ud2 traps should the
// entry function ever return, since there is no caller below it.
asm(R"(
    .text
    .p2align 4
    .globl hostexec_switch
    .hidden hostexec_switch
    .type hostexec_switch, @function
hostexec_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size hostexec_switch, .-hostexec_switch

    .p2align 4
    .globl hostexec_trampoline
    .hidden hostexec_trampoline
    .type hostexec_trampoline, @function
hostexec_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size hostexec_trampoline, .-hostexec_trampoline
)");

namespace hostexec {
namespace {

// Runnable fibers are the ones the scheduler may resume. Parked is a spinning fiber that waits for
// the next unpark_all; AtBarrier and AtCollective end when the last arrival of the CTA or warp
// sets the fiber Runnable again; Done is final.
enum class State : uint8_t { Runnable, Parked, AtBarrier, AtCollective, Done };

struct Site {
    const char* file = nullptr;
    int         line = 0;
};

bool same_site(const Site& a, const Site& b)
{
    // The pointer comparison settles the usual case cheaply. The string comparison is needed
    // because equal file names may be separate literals with different addresses.
    return a.line == b.line && (a.file == b.file || (a.file && b.file && std::strcmp(a.file, b.file) == 0));
}

std::string str(const Site& s)
{
    if (!s.file) {
        return "(no barrier or collective yet)";
    }
    return std::string(s.file) + ":" + std::to_string(s.line);
}

// One cp.async in flight: the source bytes are read at issue, the shared
// bytes written at the issuing thread's wait.
struct Copy {
    // An address inside the arena; complete_group subtracts the arena's start from it to find the
    // tracking entries.
    char*    dst;
    uint32_t ticket;
    uint8_t  size;
    // Room for the largest cp-size, 16 bytes. What the source did not supply stays zero and is
    // written to shared memory as zero.
    uint8_t  data[16];
};

struct Cta;
struct Warp;

struct Fiber {
    // The stack pointer saved by the last switch away, or the hand-built frame of init_fiber
    // before the first resume.
    void*    sp    = nullptr;
    detail::ThreadView view;  // what the inline accessors read
    Cta*     cta_p  = nullptr;  // its CTA and warp: no lookups on the hot paths
    Warp*    warp_p = nullptr;
    char*    stack = nullptr;  // the mapping, guard region first
    int      cta   = 0;
    int      tid   = 0;  // linear within the CTA
    Dim3     tidx;
    State    state = State::Runnable;
    Site     site;  // the last barrier or collective reached
    // The barrier's result is kept per fiber: the releasing thread runs on and may open the next
    // barrier, which resets the CTA's pred_count, before this fiber resumes and reads its answer.
    int      bar_result = 0;
    uint32_t copies_issued = 0;
    uint64_t ran_interval  = 0;  // the last deadlock-detection interval it ran in
    uint64_t spun_interval = 0;  // ... and spun in
    void*    asan_fake     = nullptr;
    std::vector<Copy>              uncommitted;
    // A commit without copies still adds an empty group, because cp_async_wait counts groups and
    // not copies.
    std::vector<std::vector<Copy>> groups;  // committed, oldest first (a few)
};

// The meeting point of up to 32 lanes. The first lane to arrive fixes the site and the element
// size, each lane deposits its value in buf and its output address in all, and the last one
// distributes the result.
struct Warp {
    // Less than 32 in the last warp when the CTA's thread count is not a multiple of 32: 48
    // threads give warps of 32 and 16 lanes.
    int                        lanes    = 32;
    int                        arrived  = 0;
    int                        exited   = 0;
    int                        runnable = 0;
    int                        first_exited = -1;
    Site                       site;
    std::size_t                bytes = 0;
    std::vector<unsigned char> buf;
    // These point into the frames of lanes that are blocked in warp_exchange, which stay intact
    // until the last arrival has written through them.
    void*                      all[32] = {};
};

// The values index the table of names in barrier, so both must keep the same order.
enum BarrierKind { kSync = 0, kAnd = 1, kOr = 2, kCount = 3 };

// A CTA's shared arena, its barrier and the cp.async tracking of the arena's bytes. Fibers hold
// pointers to it and to its warps, so neither vector may grow once launch has handed the pointers
// out.
struct Cta {
    Dim3        idx;
    char*       mapping = nullptr;
    std::size_t mapping_bytes = 0;
    char*       arena   = nullptr;
    int         arrived = 0;
    int         exited  = 0;
    int         first_exited = -1;
    int         pred_count = 0;
    int         runnable   = 0;
    int         bar_kind   = kSync;
    Site        bar_site;
    std::vector<Warp> warps;
    // Per byte of the arena, allocated at the CTA's first cp.async: the
    // ticket of the copy in flight to it (0: none), and 1 + the thread whose
    // wait completed a copy to it with no barrier since (0: published).
    std::vector<uint32_t> pending;
    std::vector<uint16_t> unpublished;
    // Offset and length of each completed copy since the last barrier, so that publish clears just
    // these bytes and not the marks of the whole arena.
    std::vector<std::pair<std::size_t, std::size_t>> unpublished_ranges;
};

struct Launch {
    Dim3                         grid, block;
    std::size_t                  shared_bytes = 0;
    std::size_t                  stack_size   = 0;  // per fiber, whole pages
    int                          threads = 0;  // per CTA
    int                          warps   = 0;  // per CTA
    LaunchOptions                options;
    const std::function<void()>* body = nullptr;
    std::vector<Fiber>           fibers;
    std::vector<Cta>             ctas;
    // Flat list over all CTAs: entry w belongs to CTA w / warps and is its warp w % warps, which
    // is how the greedy orders get from a warp to its fibers.
    std::vector<Warp*>           all_warps;  // grid order
    LaunchResult                 result;
    bool                         stop = false;
    // Deadlock detection. An interval runs from one point where no fiber is
    // runnable (all blocked or spinning) to the next. One with no global
    // store and no thread finished, in which every fiber that ran also spun,
    // ends in the same state it began: nothing can satisfy the spinners.
    // Barriers passed are no progress: a semaphore's poll passes one.
    uint64_t                     interval = 1;
    // Set by a checked global write, by note_global_store and by a finishing thread; cleared when
    // a new interval begins.
    bool                         event    = false;
    int                          ran      = 0;  // fibers resumed in the interval
    int                          spun     = 0;  // of them, spun in it
    int                          done = 0;
    int                          parked = 0;
    int                          runnable = 0;
};

Launch* g_launch  = nullptr;
Fiber*  g_current = nullptr;
// The scheduler's own stack pointer: resume stores it when it enters a fiber, and
// switch_to_scheduler loads it to come back.
void*   g_sched_sp = nullptr;

// ---- fiber stacks: mmap'd, a guard region below, pooled across launches ----
const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
// Kernels keep fragments of tens of KiB on the stack: a frame that size could
// step over a single guard page into the next fiber's stack unprobed.
const std::size_t kGuard = 64 * 1024;
// Holds stacks of one size at a time, g_pool_stack_size. That single size is what release_pool
// passes to munmap, so stacks of different sizes must never mix here.
std::vector<char*> g_stack_pool;
std::size_t        g_pool_stack_size = 0;  // usable bytes, excluding the guard region

void release_pool()
{
    for (char* s : g_stack_pool) {
        munmap(s, g_pool_stack_size + kGuard);
    }
    g_stack_pool.clear();
}

char* take_stack(std::size_t size)
{
    if (size != g_pool_stack_size) {
        // The old stacks go first: release_pool unmaps with the size still recorded, so assigning
        // the new size before this call would unmap the wrong lengths.
        release_pool();
        g_pool_stack_size = size;
    }
    if (!g_stack_pool.empty()) {
        char* s = g_stack_pool.back();
        g_stack_pool.pop_back();
        return s;
    }
    // Without reserved swap, a large grid costs only the pages its fibers touch, not the full
    // stack size of each thread.
    void* m = mmap(nullptr, size + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
    if (m == MAP_FAILED) {
        throw std::runtime_error("hostexec: cannot map a fiber stack of " + std::to_string(size) + " bytes");
    }
    // Stacks grow downwards on x86-64, so the guard lies at the low end of the mapping and the
    // usable part begins kGuard bytes above it.
    if (mprotect(m, kGuard, PROT_NONE) != 0) {
        munmap(m, size + kGuard);
        throw std::runtime_error("hostexec: cannot protect a fiber stack's guard page");
    }
    return static_cast<char*>(m);
}

// ---- diagnostics ----
std::string hex(uintptr_t v)
{
    char b[32];
    std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(v));
    return b;
}

std::string dim(const Dim3& d)
{
    return "(" + std::to_string(d.x) + "," + std::to_string(d.y) + "," + std::to_string(d.z) + ")";
}

std::string who(const Fiber& f)
{
    const Launch& L = *g_launch;
    return "CTA " + dim(L.ctas[f.cta].idx) + " thread " + dim(f.tidx) + " (#" + std::to_string(f.tid) + ", warp " +
           std::to_string(f.tid / 32) + " lane " + std::to_string(f.tid % 32) + ")";
}

// The code that made an access: a return address, as module+offset (for
// addr2line) and the enclosing symbol when the dynamic table has it.
std::string code_at(const void* ra)
{
    if (!ra) {
        return "";
    }
    Dl_info info{};
    std::string s = ", called from ";
    if (dladdr(ra, &info) && info.dli_fname) {
        const char* base = std::strrchr(info.dli_fname, '/');
        // The offset from the module's load address is independent of where the loader placed the
        // module, which is what addr2line needs for a shared object or a position-independent
        // executable.
        s += std::string(base ? base + 1 : info.dli_fname) + "+" +
             hex(reinterpret_cast<uintptr_t>(ra) - reinterpret_cast<uintptr_t>(info.dli_fbase));
        if (info.dli_sname) {
            int   status = 0;
            char* d      = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            std::string name = status == 0 && d ? d : info.dli_sname;
            // The demangler allocates the name with malloc, so it is released with free; a null
            // result is fine there too.
            std::free(d);
            if (name.size() > 160) {
                name = name.substr(0, 157) + "...";
            }
            s += " (" + name + ")";
        }
    }
    else {
        s += hex(reinterpret_cast<uintptr_t>(ra));
    }
    return s;
}

void add_diagnostic(const std::string& text)
{
    LaunchResult& r = g_launch->result;
    // The first diagnostic becomes the message of the result and turns ok off; later ones only
    // join the list, so the message names the earliest finding.
    if (r.ok) {
        r.ok      = false;
        r.message = text;
    }
    r.diagnostics.push_back(text);
}

#if HOSTEXEC_ASAN
const void* g_sched_stack_bottom = nullptr;
std::size_t g_sched_stack_size   = 0;
#endif

// `last`: the fiber is never resumed.
void switch_to_scheduler(Fiber& f, bool last = false)
{
#if HOSTEXEC_ASAN
    // A null save slot tells AddressSanitizer to discard this fiber's fake stack, which is right
    // only when the fiber is never resumed.
    __sanitizer_start_switch_fiber(last ? nullptr : &f.asan_fake, g_sched_stack_bottom, g_sched_stack_size);
#endif
    hostexec_switch(&f.sp, g_sched_sp);
#if HOSTEXEC_ASAN
    // Reached when the fiber is resumed. It restores the fiber's fake stack and records the bounds
    // of the scheduler's stack for the next switch back.
    __sanitizer_finish_switch_fiber(f.asan_fake, &g_sched_stack_bottom, &g_sched_stack_size);
#endif
    (void)last;
}

// A diagnostic stops the fiber for good: its frames are never unwound. The
// text is therefore built and recorded in a call of its own (its temporaries
// die with it), and only then does the fiber switch away.
void record_stop(const std::string& text)
{
    // Outside a fiber there is nothing to stop and a caller who can catch, so the same finding
    // becomes an exception. In a fiber it goes into the result, and the stop flag makes the
    // scheduler loops return without another resume.
    if (!g_current) {
        throw std::logic_error("hostexec: " + text);
    }
    add_diagnostic(text);
    g_launch->stop = true;
}

// "<kind>: <detail>; <thread>, last sync <site>"
void record_stop(const char* kind, const std::string& detail, const void* ra = nullptr)
{
    if (!g_current) {
        throw std::logic_error(std::string("hostexec: ") + kind + ": " + detail + " (outside a launch)");
    }
    const Fiber& f = *g_current;
    record_stop(std::string(kind) + ": " + detail + code_at(ra) + "; " + who(f) + ", last sync " + str(f.site));
}

[[noreturn]] void stop_current()
{
    switch_to_scheduler(*g_current, true);
    std::abort();  // a stopped launch never resumes a fiber
}

// The two calls must remain separate statements. The strings built for the arguments are destroyed
// at the end of the first, while anything still alive at the second would leak with the abandoned
// stack.
#define HOSTEXEC_STOP(...)           \
    do {                             \
        record_stop(__VA_ARGS__);    \
        stop_current();              \
    } while (0)

Fiber& current(const char* what)
{
    if (!g_current) {
        throw std::logic_error(std::string("hostexec::") + what + " called outside a launch");
    }
    return *g_current;
}

// ---- scheduling state ----
Warp& warp_of(const Fiber& f)
{
    return *f.warp_p;
}

void set_state(Fiber& f, State s)
{
    // The runnable counters of warp, CTA and launch steer the scheduler's loops, so after launch's
    // setup each state change goes through here. A direct write to f.state would let a loop spin
    // for ever or end too early. Setting a runnable fiber Runnable again leaves the counters as
    // they were.
    Warp& w = *f.warp_p;
    Cta&  c = *f.cta_p;
    if (f.state == State::Runnable) {
        --w.runnable;
        --c.runnable;
        --g_launch->runnable;
    }
    if (s == State::Runnable) {
        ++w.runnable;
        ++c.runnable;
        ++g_launch->runnable;
    }
    if (f.state == State::Parked) {
        --g_launch->parked;
    }
    if (s == State::Parked) {
        ++g_launch->parked;
    }
    f.state = s;
}

void block_here(Fiber& f, State s)
{
    set_state(f, s);
    // Returns only after another fiber or unpark_all has made this one Runnable and the scheduler
    // has picked it. The state must be set before the switch, or the scheduler would see the fiber
    // as still runnable.
    switch_to_scheduler(f);
}

// ---- globals ----
struct Buffer {
    uintptr_t   begin = 0, end = 0;
    std::string name;
};
std::map<uintptr_t, Buffer> g_globals;
// Remembers the last buffer that matched, since kernels tend to hit the same one repeatedly. Map
// nodes keep their address when others are inserted, so the pointer lives as long as its entry;
// erasing that entry must reset it.
const Buffer*               g_last_hit = nullptr;

std::string describe_miss(uintptr_t a, std::size_t bytes)
{
    if (g_globals.empty()) {
        return "no global buffer is registered";
    }
    // The first buffer that starts above the address; the one before it is the last that starts at
    // or below it. As buffers do not overlap, these two neighbours are enough to describe the
    // miss.
    auto        after = g_globals.upper_bound(a);
    std::string s;
    if (after != g_globals.begin()) {
        const Buffer& b = std::prev(after)->second;
        if (a < b.end) {
            // An access that starts inside a buffer and leaves it: 8 bytes at offset 96 of a
            // 100-byte buffer are reported as bytes 96 .. 103 that run past its end.
            return "bytes " + std::to_string(a - b.begin) + " .. " + std::to_string(a - b.begin + bytes - 1) +
                   " of '" + b.name + "' (" + std::to_string(b.end - b.begin) + " bytes) run past its end";
        }
        s = std::to_string(a - b.end) + " bytes past the end of '" + b.name + "' (" +
            std::to_string(b.end - b.begin) + " bytes)";
    }
    if (after != g_globals.end()) {
        s += (s.empty() ? "" : ", ") + std::to_string(after->first - a) + " bytes before '" + after->second.name + "'";
    }
    return s;
}

void check_global_at(const void* p, std::size_t bytes, std::size_t align, bool write, const void* ra)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const Buffer*   hit = g_last_hit;
    // The size is compared with the room left, not added to the address, so a huge size cannot
    // wrap round and pass. For 8 bytes at offset 96 of 100, the room is 4 and the check fails.
    if (!(hit && a >= hit->begin && a <= hit->end && bytes <= hit->end - a)) {
        hit       = nullptr;
        auto next = g_globals.upper_bound(a);
        if (next != g_globals.begin()) {
            const Buffer& b = std::prev(next)->second;
            if (a >= b.begin && a <= b.end && bytes <= b.end - a) {
                hit = &b;
            }
        }
        if (!hit) {
            HOSTEXEC_STOP("global out of bounds",
                   std::string(write ? "write" : "read") + " of " + std::to_string(bytes) + " bytes at " + hex(a) +
                       ": " + describe_miss(a, bytes),
                   ra);
        }
        g_last_hit = hit;
    }
    if (align > 1 && a % align != 0) {
        HOSTEXEC_STOP("global misaligned",
               std::string(write ? "write" : "read") + " of " + std::to_string(bytes) + " bytes at offset " +
                   std::to_string(a - hit->begin) + " of '" + hit->name + "' is not aligned to " +
                   std::to_string(align),
               ra);
    }
    // A store may be what a spinning thread waits for, so it counts as progress for deadlock
    // detection.
    if (write && g_launch) {
        g_launch->event = true;
    }
}

// ---- shared ----
Cta& cta_of(const Fiber& f)
{
    return *f.cta_p;
}

std::size_t check_shared_at(const void* p, std::size_t bytes, std::size_t align, bool write, const void* ra,
                            const char* what = nullptr)
{
    Fiber&          f    = current("check_shared");
    const Cta&      c    = cta_of(f);
    const uintptr_t a    = reinterpret_cast<uintptr_t>(p);
    const uintptr_t base = reinterpret_cast<uintptr_t>(c.arena);
    const std::size_t size = g_launch->shared_bytes;
    const char*     kind = what ? what : write ? "write" : "read";
    // The order matters: once the address is known to be at or above the base, the offset cannot
    // underflow, and once the offset is at most the size, neither can the remaining room. With a
    // 1024-byte arena, 8 bytes at offset 1020 fail because only 4 remain.
    if (a < base || a - base > size || bytes > size - (a - base)) {
        HOSTEXEC_STOP("shared out of bounds",
                      std::string(kind) + " of " + std::to_string(bytes) + " bytes " +
                          (a < base ? std::to_string(base - a) + " bytes before"
                                    : "at offset " + std::to_string(a - base) + " of") +
                          " the CTA's " + std::to_string(size) + "-byte arena",
                      ra);
    }
    if (align > 1 && a % align != 0) {
        HOSTEXEC_STOP("shared misaligned",
               std::string(kind) + " of " + std::to_string(bytes) + " bytes at offset " + std::to_string(a - base) +
                   " is not aligned to " + std::to_string(align),
               ra);
    }
    // Callers use this offset as the index into pending and unpublished.
    return a - base;
}

void ensure_tracking(Cta& c)
{
    // The arrays cost six bytes per arena byte, so kernels that issue no cp.async never allocate
    // them; an empty vector tells shared_read and shared_write that there is nothing to check.
    if (c.pending.empty() && g_launch->shared_bytes > 0) {
        c.pending.assign(g_launch->shared_bytes, 0);
        c.unpublished.assign(g_launch->shared_bytes, 0);
    }
}

void publish(Cta& c)
{
    for (const auto& r : c.unpublished_ranges) {
        std::fill_n(c.unpublished.begin() + static_cast<std::ptrdiff_t>(r.first), r.second, uint16_t{0});
    }
    c.unpublished_ranges.clear();
}

void complete_group(Fiber& f, const std::vector<Copy>& group)
{
    Cta& c = cta_of(f);
    for (const Copy& cp : group) {
        // The shared bytes change here and not at issue, so a kernel that reads through a plain
        // load before its wait sees the old contents, as it might on a GPU.
        std::memcpy(cp.dst, cp.data, cp.size);
        const std::size_t off = static_cast<std::size_t>(cp.dst - c.arena);
        for (std::size_t i = off; i < off + cp.size; ++i) {
            // A later copy to the same bytes stays in flight.
            if (c.pending[i] == cp.ticket) {
                c.pending[i] = 0;
            }
            // Stored as thread + 1 so that 0 can mean published. The largest value is 1024, which
            // fits 16 bits.
            c.unpublished[i] = static_cast<uint16_t>(f.tid + 1);
        }
        c.unpublished_ranges.emplace_back(off, cp.size);
    }
}

// ---- barriers and collectives ----
int barrier(int kind, int predicate, const char* file, int line)
{
    Fiber& f = current("syncthreads");
    Cta&   c = cta_of(f);
    f.site   = Site{file, line};
    static const char* const names[] = {"__syncthreads", "__syncthreads_and", "__syncthreads_or",
                                        "__syncthreads_count"};
    // A thread that has returned can never arrive, so this barrier could not complete; it is
    // reported at once instead of surfacing later as a deadlock.
    if (c.exited > 0) {
        HOSTEXEC_STOP("barrier divergence", "reaches the barrier at " + str(f.site) + " after thread #" +
                                         std::to_string(c.first_exited) + " of the CTA returned");
    }
    // The first arrival decides which barrier this is. Later ones must come from the same call
    // site with the same kind, even where real hardware would let two different sites pair up.
    if (c.arrived == 0) {
        c.bar_site   = f.site;
        c.bar_kind   = kind;
        c.pred_count = 0;
    }
    else if (!same_site(c.bar_site, f.site) || c.bar_kind != kind) {
        HOSTEXEC_STOP("barrier divergence", "reaches " + std::string(names[kind]) + " at " + str(f.site) + " while " +
                                         std::to_string(c.arrived) + " threads of the CTA wait at " +
                                         names[c.bar_kind] + " at " + str(c.bar_site));
    }
    // Counts nonzero predicates, whatever their value. With 64 threads of which 63 pass nonzero,
    // the results are 0 for and, 1 for or, and 63 for count.
    c.pred_count += predicate != 0;
    if (++c.arrived < g_launch->threads) {
        block_here(f, State::AtBarrier);
        return f.bar_result;
    }
    // The last arrival releases the CTA and carries on.
    const int count = c.pred_count;
    const int n     = c.arrived;
    const int result = kind == kAnd ? count == n : kind == kOr ? count > 0 : count;
    // Reset before anyone else runs, because the releasing thread may reach the next barrier while
    // the others are still waiting to be resumed.
    c.arrived = 0;
    publish(c);
    Fiber* first = &g_launch->fibers[static_cast<std::size_t>(f.cta) * g_launch->threads];
    for (int t = 0; t < g_launch->threads; ++t) {
        // The releasing thread itself is Runnable and is skipped; it gets the result as the return
        // value.
        if (first[t].state == State::AtBarrier) {
            first[t].bar_result = result;
            set_state(first[t], State::Runnable);
        }
    }
    return result;
}

[[noreturn]] void fiber_finish(Fiber& f)
{
    Cta&  c = cta_of(f);
    Warp& w = warp_of(f);
    // The bookkeeping comes before the divergence checks, so that the counters already hold when a
    // stop is recorded. The checks themselves catch the opposite order to the one in barrier and
    // warp_exchange: there a thread arrives after a return, here one returns while others already
    // wait.
    set_state(f, State::Done);
    ++g_launch->done;
    g_launch->event = true;
    if (c.exited++ == 0) {
        c.first_exited = f.tid;
    }
    if (w.exited++ == 0) {
        w.first_exited = f.tid % 32;
    }
    if (c.arrived > 0) {
        HOSTEXEC_STOP("barrier divergence", "returns while " + std::to_string(c.arrived) +
                                         " threads of the CTA wait at the barrier at " + str(c.bar_site));
    }
    if (w.arrived > 0) {
        HOSTEXEC_STOP("warp divergence", "returns while " + std::to_string(w.arrived) +
                                      " lanes of its warp wait at the collective at " + str(w.site));
    }
    switch_to_scheduler(f, true);
    std::abort();
}

extern "C" void hostexec_fiber_main(Fiber* f)
{
#if HOSTEXEC_ASAN
    // The first entry has no earlier fake stack to restore, hence the null; the call also yields
    // the bounds of the scheduler's stack, which the first switch back needs.
    __sanitizer_finish_switch_fiber(nullptr, &g_sched_stack_bottom, &g_sched_stack_size);
#endif
    std::string error;
    bool        threw = false;
    // Nothing may propagate out of this function: below it lies only the trampoline, where no
    // handler could be found.
    try {
        (*g_launch->body)();
    }
    catch (const std::exception& e) {
        error = e.what();
        threw = true;
    }
    catch (...) {
        error = "an exception of unknown type";
        threw = true;
    }
    // Reported outside the handler: a fiber never switches with an exception in flight.
    if (threw) {
        record_stop("exception", "the kernel body threw: " + error);
        // Frees the string's heap memory by hand, as no destructor will run in an abandoned frame.
        std::string().swap(error);  // this frame is never left
        stop_current();
    }
    fiber_finish(*f);
}

// ---- the scheduler ----
uint32_t g_fp_control[2];

void init_fiber(Fiber& f, std::size_t stack_size)
{
    f.stack             = take_stack(stack_size);
#if HOSTEXEC_ASAN
    // An abandoned fiber's frames left their poison on a pooled stack.
    ASAN_UNPOISON_MEMORY_REGION(f.stack + kGuard, stack_size);
#endif
    // Stack layout for the first switch. The frame starts 80 bytes below a 16-byte boundary and
    // hostexec_switch consumes 64 of them, return included, so the trampoline starts with the
    // stack pointer at top - 16, still aligned. Its call then pushes 8 bytes, which gives the
    // entry function the alignment the ABI promises at a function's start. A different offset
    // would break aligned SSE spills in kernels.
    char*     top       = f.stack + kGuard + stack_size;
    top                 = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(top) & ~uintptr_t{15});
    uint64_t* sp        = reinterpret_cast<uint64_t*>(top - 80);
    // Matches the store layout of the switch on a little-endian machine: MXCSR in the low four
    // bytes, the x87 control word from byte 4.
    sp[0]               = g_fp_control[0] | uint64_t{g_fp_control[1]} << 32;
    sp[1]               = 0;                                                   // r15
    sp[2]               = 0;                                                   // r14
    sp[3]               = reinterpret_cast<uint64_t>(&hostexec_fiber_main);    // r13: entry
    sp[4]               = reinterpret_cast<uint64_t>(&f);                      // r12: its argument
    sp[5]               = 0;                                                   // rbx
    sp[6]               = 0;                                                   // rbp
    sp[7]               = reinterpret_cast<uint64_t>(&hostexec_trampoline);    // return address
    f.sp                = sp;
}

void resume(Fiber& f)
{
    Launch& L = *g_launch;
    // The stamp counts a fiber once per interval however often it is resumed, so ran and spun
    // count fibers and can be compared.
    if (f.ran_interval != L.interval) {
        f.ran_interval = L.interval;
        ++L.ran;
    }
    g_current        = &f;
    // The inline accessors read the current thread's indices and arena through this pointer, so it
    // must be set before the switch and cleared after it.
    detail::g_thread = &f.view;
#if HOSTEXEC_ASAN
    // Keeps the scheduler's own fake stack across the fiber's run.
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f.stack + kGuard, L.stack_size);
#endif
    hostexec_switch(&g_sched_sp, f.sp);
#if HOSTEXEC_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    g_current        = nullptr;
    detail::g_thread = nullptr;
}

uint64_t splitmix(uint64_t& s)
{
    // One SplitMix64 step: the state advances by a constant and the output is a mix of it, so a
    // seed always gives the same sequence and a failing shuffled run can be repeated.
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z          = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z          = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Every unfinished fiber is blocked or spinning without progress: name the
// cause. A warp whose lanes wait at a collective while a lane of it is
// elsewhere is a divergence; otherwise the spinners wait for nothing.
void diagnose_stuck(Launch& L)
{
    for (Cta& c : L.ctas) {
        for (std::size_t wi = 0; wi < c.warps.size(); ++wi) {
            Warp& w = c.warps[wi];
            // With no lane waiting at a collective, this warp cannot be the divergent one.
            if (w.arrived == 0) {
                continue;
            }
            // Fibers lie in grid order, CTA by CTA and thread by thread, so the CTA's position in
            // its vector and the warp number give the first lane.
            Fiber* lanes = &L.fibers[static_cast<std::size_t>(&c - L.ctas.data()) * L.threads + wi * 32];
            for (int l = 0; l < w.lanes; ++l) {
                if (lanes[l].state != State::AtCollective) {
                    const Fiber& f = lanes[l];
                    const char*  where = f.state == State::AtBarrier ? "waits at the barrier at "
                                         : f.state == State::Parked  ? "spins after "
                                                                     : "stopped after ";
                    g_current = &lanes[l];
                    const std::string text = "warp divergence: " + std::string(where) + str(f.site) + " while " +
                                             std::to_string(w.arrived) + " lanes of its warp wait at the collective at " +
                                             str(w.site) + "; " + who(f);
                    g_current = nullptr;
                    add_diagnostic(text);
                    return;
                }
            }
        }
    }
    int         spinning = 0, at_barrier = 0;
    const Fiber* first = nullptr;
    for (const Fiber& f : L.fibers) {
        if (f.state == State::Parked) {
            first = first ? first : &f;
            ++spinning;
        }
        else if (f.state == State::AtBarrier) {
            ++at_barrier;
        }
    }
    // No fiber is parked, so there is no spinner to name and the general message has to do.
    if (!first) {
        add_diagnostic("deadlock: every unfinished thread is blocked and none can proceed");
        return;
    }
    g_current = const_cast<Fiber*>(first);
    const std::string text = "deadlock: " + std::to_string(spinning) +
                             " threads spin with no progress (no global store, no thread finished) for a whole round: a wait "
                             "that nothing can satisfy; " +
                             std::to_string(at_barrier) + " wait at barriers; first spinner: " + who(*first) +
                             ", last sync " + str(first->site);
    g_current = nullptr;
    add_diagnostic(text);
}

void unpark_all(Launch& L)
{
    for (Fiber& f : L.fibers) {
        if (f.state == State::Parked) {
            set_state(f, State::Runnable);
        }
    }
}

// Resumes fibers in passes until all are done, one has stopped the launch, or nothing can move. A
// pass in the forward, reverse and greedy orders ends when no fiber is runnable; a shuffled pass
// visits each fiber at most once and may leave some runnable.
void run(Launch& L)
{
    const std::size_t n = L.fibers.size();
    std::vector<uint32_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) {
        perm[i] = static_cast<uint32_t>(i);
    }
    uint64_t rng = L.options.seed;
    const Order order = L.options.order;
    const bool greedy = order == Order::WarpAhead || order == Order::LastWarpAhead;
    while (true) {
        if (order == Order::Shuffled) {
            for (std::size_t i = n; i > 1; --i) {
                // A Fisher-Yates shuffle from the end down. The permutation is not reset between
                // passes, so each pass reshuffles the previous one.
                std::swap(perm[i - 1], perm[splitmix(rng) % i]);
            }
            for (std::size_t i = 0; i < n && !L.stop; ++i) {
                Fiber& f = L.fibers[perm[i]];
                // The state is tested at the fiber's turn, not at the start of the pass, because
                // an earlier fiber may have released it in the meantime.
                if (f.state == State::Runnable) {
                    resume(f);
                }
            }
        }
        else if (!greedy) {
            // Each CTA in turn (the last first for Reverse) runs until all its
            // threads block: one CTA's frames stay in the caches, which makes
            // a grid of dozens of CTAs several times faster than a round over
            // the whole grid. Its threads take turns in index order.
            const int nc = static_cast<int>(L.ctas.size());
            for (int i = 0; i < nc && !L.stop; ++i) {
                const int cta   = order == Order::Forward ? i : nc - 1 - i;
                Fiber*    first = &L.fibers[static_cast<std::size_t>(cta) * L.threads];
                // Sweeps repeat because a barrier or collective completed in one sweep makes
                // threads runnable for the next. Spinners end the loop too, since a parked fiber
                // no longer counts as runnable.
                while (L.ctas[cta].runnable > 0 && !L.stop) {
                    for (int t = 0; t < L.threads && !L.stop; ++t) {
                        Fiber& f = first[order == Order::Forward ? t : L.threads - 1 - t];
                        if (f.state == State::Runnable) {
                            resume(f);
                        }
                    }
                }
            }
        }
        else {
            const int nw = static_cast<int>(L.all_warps.size());
            // The choice is made anew after a single sweep over one warp. The preferred warp thus
            // runs as far ahead as it can, the next one gets a turn only while the preferred one
            // is blocked, and control returns as soon as that one is released.
            while (!L.stop) {
                int w = -1;
                for (int i = 0; i < nw; ++i) {
                    const int j = order == Order::WarpAhead ? i : nw - 1 - i;
                    if (L.all_warps[j]->runnable > 0) {
                        w = j;
                        break;
                    }
                }
                if (w < 0) {
                    break;
                }
                const int cta = w / L.warps;
                // For example, with 64 threads per CTA, warp 5 of the list is warp 1 of CTA 2,
                // whose lanes start at fiber 2 * 64 + 32 = 160.
                Fiber* lanes  = &L.fibers[static_cast<std::size_t>(cta) * L.threads + (w % L.warps) * 32];
                for (int l = 0; l < L.all_warps[w]->lanes && !L.stop; ++l) {
                    if (lanes[l].state == State::Runnable) {
                        resume(lanes[l]);
                    }
                }
            }
        }
        if (L.stop || L.done == static_cast<int>(n)) {
            return;
        }
        if (L.runnable > 0) {
            unpark_all(L);  // released during the pass: a new one
            continue;
        }
        // Suppose 62 threads reach a barrier while 2 spin on a semaphore nobody releases. In the
        // first interval 64 fibers ran and 2 spun, so another one starts. In it just the 2
        // spinners run and both spin again with no event, which proves the state repeats. With
        // nothing parked at all, a new interval could not wake anyone.
        if (L.parked == 0 || (!L.event && L.spun == L.ran)) {
            diagnose_stuck(L);
            return;
        }
        // A new number invalidates the stamps of all fibers at once, so the counters start from
        // zero without a walk over them.
        ++L.interval;
        L.event = false;
        L.ran = L.spun = 0;
        unpark_all(L);
    }
}

void check_in_flight(Launch& L)
{
    int         threads = 0;
    std::size_t copies  = 0;
    const Fiber* first  = nullptr;
    for (const Fiber& f : L.fibers) {
        std::size_t n = f.uncommitted.size();
        for (const auto& g : f.groups) {
            n += g.size();
        }
        if (n > 0) {
            first = first ? first : &f;
            ++threads;
            copies += n;
        }
    }
    if (first) {
        std::size_t groups = 0;
        for (const auto& g : first->groups) {
            // Empty groups hold no copy in flight and are left out of the count.
            groups += !g.empty();
        }
        g_current = const_cast<Fiber*>(first);
        add_diagnostic("cp.async in flight: the kernel ends with " + std::to_string(copies) + " copies of " +
                       std::to_string(threads) + " threads never waited for; " + who(*first) + " has " +
                       std::to_string(groups) + " pending groups and " + std::to_string(first->uncommitted.size()) +
                       " uncommitted copies, last sync " + str(first->site));
        g_current = nullptr;
    }
}

void free_launch(Launch& L)
{
    for (Fiber& f : L.fibers) {
        if (f.stack) {
            // Stacks return to the pool whether their fiber finished or was abandoned; init_fiber
            // overwrites the top of the stack before the next use. A launch that failed halfway
            // through its setup leaves null stacks and mappings, which are skipped.
            g_stack_pool.push_back(f.stack);
        }
    }
    for (Cta& c : L.ctas) {
        if (c.mapping) {
            munmap(c.mapping, c.mapping_bytes);
        }
    }
}

// The arena of a CTA starts a page between two inaccessible pages, aligned
// like a GPU's dynamic shared memory with no static shared memory before it
// (the window's start): a plain access below it faults, one past its end
// changes the marker of the rest of its last page (checked at the end) or
// faults beyond.
void map_arena(Cta& c, std::size_t bytes, uint8_t fill)
{
    // With 4096-byte pages, an arena of 5000 bytes gets a body of 8192 and a mapping of 16384. For
    // 0 bytes the body is empty and the arena pointer names the second inaccessible page, so a
    // plain access faults.
    const std::size_t body = (bytes + kPage - 1) / kPage * kPage;
    c.mapping_bytes        = body + 2 * kPage;
    void* m = mmap(nullptr, c.mapping_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        throw std::runtime_error("hostexec: cannot map a shared-memory arena of " + std::to_string(bytes) + " bytes");
    }
    c.mapping = static_cast<char*>(m);
    if (body > 0 && mprotect(c.mapping + kPage, body, PROT_READ | PROT_WRITE) != 0) {
        throw std::runtime_error("hostexec: cannot map a shared-memory arena");
    }
    c.arena = c.mapping + kPage;
    // Fills the rounded body and not just the requested bytes: the tail past the arena's end is
    // the marker that check_arena_margins compares.
    std::memset(c.arena, fill, body);
}

// A plain store of the kernel past the arena's end but inside its last page
// changed the marker there. Not attributable to a thread.
void check_arena_margins(Launch& L)
{
    const uint8_t fill = L.options.shared_fill;
    for (Cta& c : L.ctas) {
        const char* end = c.arena + L.shared_bytes;
        const char* hi  = c.mapping + c.mapping_bytes - kPage;
        // For 5000 bytes in 4096-byte pages this scans offsets 5000 to 8191. The first changed
        // byte ends the check for the whole launch.
        for (const char* p = end; p < hi; ++p) {
            if (static_cast<uint8_t>(*p) != fill) {
                add_diagnostic("shared out of bounds: a plain store past the end of the arena of CTA " + dim(c.idx) +
                               " changed the byte at offset " + std::to_string(p - c.arena) + " of its " +
                               std::to_string(L.shared_bytes) + "-byte arena (an unchecked access of some thread)");
                return;
            }
        }
    }
}

// A fault in a guard page (a fiber's stack overflowing, a plain access
// running off an arena's pages) cannot be resumed: say which, then hand the
// repeated fault to the handler the process had before.
struct sigaction g_old_segv;
stack_t          g_old_altstack;
// The handler needs a stack of its own: after a fiber stack overflow there is no room left on the
// faulting one, and the signal could not be delivered there.
std::vector<char> g_altstack(64 * 1024);

void on_segv(int, siginfo_t* info, void*)
{
    const char* addr = static_cast<const char*>(info->si_addr);
    char        msg[512];
    int         n = 0;
    if (g_launch && g_current) {
        const Fiber& f  = *g_current;
        const Cta&   c  = g_launch->ctas[f.cta];
        const char*  what = "a memory fault";
        // A fault within the guard region of the current fiber's stack is an overflow; the guard
        // is the lowest part of the mapping.
        if (addr >= f.stack && addr < f.stack + kGuard) {
            what = "a fiber stack overflow (raise LaunchOptions::stack_size)";
        }
        for (const Cta& a : g_launch->ctas) {
            if (addr >= a.mapping && addr < a.mapping + a.mapping_bytes) {
                what = "a plain shared access outside the CTA's arena";
            }
        }
        n = std::snprintf(msg, sizeof msg,
                          "hostexec: %s in CTA (%u,%u,%u) thread (%u,%u,%u) (#%d), last sync %s:%d\n", what, c.idx.x,
                          c.idx.y, c.idx.z, f.tidx.x, f.tidx.y, f.tidx.z, f.tid, f.site.file ? f.site.file : "-",
                          f.site.line);
    }
    if (n > 0) {
        // snprintf returns the length the full text would have had, so the count is limited to
        // what the buffer really holds. write goes straight to the standard error descriptor, past
        // any buffering that a crash would lose.
        ssize_t unused = write(2, msg, static_cast<std::size_t>(std::min(n, static_cast<int>(sizeof msg) - 1)));
        (void)unused;
    }
    sigaction(SIGSEGV, &g_old_segv, nullptr);  // the faulting access repeats
}

void install_segv_handler()
{
    stack_t ss{};
    ss.ss_sp    = g_altstack.data();
    ss.ss_size  = g_altstack.size();
    sigaltstack(&ss, &g_old_altstack);
    struct sigaction sa {};
    sa.sa_sigaction = on_segv;
    // SA_ONSTACK selects the alternate stack, and SA_SIGINFO passes the fault address that on_segv
    // classifies.
    sa.sa_flags     = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_old_segv);
}

void remove_segv_handler()
{
    sigaction(SIGSEGV, &g_old_segv, nullptr);
    sigaltstack(&g_old_altstack, nullptr);
}

}  // namespace

// ---- the interface ----
LaunchResult launch(Dim3 grid, Dim3 block, std::size_t shared_bytes, const std::function<void()>& body,
                    const LaunchOptions& options)
{
    // The current launch, the current fiber and the scheduler's stack pointer are single globals,
    // so a kernel body must not start another launch.
    if (g_launch) {
        throw std::logic_error("hostexec::launch is not reentrant");
    }
    const uint64_t threads = uint64_t{block.x} * block.y * block.z;
    const uint64_t ctas    = uint64_t{grid.x} * grid.y * grid.z;
    // The limit of 1024 is also what the cp.async tickets rely on: they keep the thread number in
    // 10 bits.
    if (threads == 0 || threads > 1024) {
        throw std::invalid_argument("hostexec::launch: " + std::to_string(threads) +
                                    " threads per CTA (1 .. 1024 exist on the GPU)");
    }
    if (ctas == 0 || ctas * threads > (1u << 20)) {
        throw std::invalid_argument("hostexec::launch: a grid of " + std::to_string(ctas) + " CTAs");
    }
    if (options.stack_size < 16 * 1024) {
        throw std::invalid_argument("hostexec::launch: fiber stacks below 16 KiB");
    }
    Launch L;
    L.grid         = grid;
    L.block        = block;
    L.shared_bytes = shared_bytes;
    L.threads      = static_cast<int>(threads);
    L.warps        = static_cast<int>((threads + 31) / 32);
    L.options      = options;
    L.body         = &body;
    // Rounded up to whole pages, as mmap and the guard need; with 4096-byte pages, 20000 becomes
    // 20480.
    const std::size_t stack_size = (options.stack_size + kPage - 1) / kPage * kPage;
    L.stack_size                 = stack_size;

    // The caller's rounding and flush modes are read once and put into each new fiber's first
    // frame, so kernels compute under the same floating-point settings as the code that launched
    // them.
    uint32_t mxcsr = 0;
    uint16_t fpucw = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    g_fp_control[0] = mxcsr;
    g_fp_control[1] = fpucw;

    // Declared after L, so it runs before L is destroyed, on a normal return as well as when a
    // mapping fails during the setup. Nothing that can throw stands between it and the handler's
    // installation, so the handler it removes has been installed.
    struct Cleanup {
        Launch& L;
        ~Cleanup()
        {
            remove_segv_handler();
            free_launch(L);
            g_launch         = nullptr;
            g_current        = nullptr;
            detail::g_thread = nullptr;
        }
    } cleanup{L};
    g_launch = &L;
    detail::g_launch_view = detail::LaunchView{grid, block, shared_bytes};
    install_segv_handler();

    // Both vectors get their final size before any address is taken; growing one later would leave
    // cta_p, warp_p and all_warps dangling.
    L.ctas.resize(ctas);
    L.fibers.resize(ctas * threads);
    for (uint64_t b = 0; b < ctas; ++b) {
        Cta& c  = L.ctas[b];
        // The x index runs fastest: in a grid of 3 x 2 x 2, CTA 7 is (1, 0, 1), since 1 + 0 * 3 +
        // 1 * 6 = 7.
        c.idx.x = static_cast<unsigned>(b % grid.x);
        c.idx.y = static_cast<unsigned>(b / grid.x % grid.y);
        c.idx.z = static_cast<unsigned>(b / (uint64_t{grid.x} * grid.y));
        map_arena(c, shared_bytes, options.shared_fill);
        c.warps.resize(L.warps);
        for (int w = 0; w < L.warps; ++w) {
            c.warps[w].lanes = std::min(32, L.threads - 32 * w);
            L.all_warps.push_back(&c.warps[w]);
        }
        for (int t = 0; t < L.threads; ++t) {
            Fiber& f = L.fibers[b * threads + t];
            f.cta    = static_cast<int>(b);
            f.cta_p  = &c;
            f.warp_p = &c.warps[t / 32];
            f.tid    = t;
            f.tidx.x = t % block.x;
            f.tidx.y = t / block.x % block.y;
            f.tidx.z = t / (block.x * block.y);
            f.view.thread_idx = f.tidx;
            f.view.block_idx  = c.idx;
            f.view.linear     = t;
            f.view.shared     = c.arena;
            f.state  = State::Runnable;
            // The state is set directly during the setup, so the three counters that set_state
            // keeps are raised here by hand.
            ++c.warps[t / 32].runnable;
            ++c.runnable;
            ++L.runnable;
            init_fiber(f, stack_size);
        }
    }
    run(L);
    // A stopped launch leaves threads in the middle of their work, where copies in flight are to
    // be expected and would only bury the real finding.
    if (!L.stop) {
        check_in_flight(L);
        check_arena_margins(L);
    }
    return L.result;
}

namespace detail {
const ThreadView* g_thread = nullptr;
LaunchView        g_launch_view;

void outside_launch(const char* what)
{
    throw std::logic_error(std::string("hostexec::") + what + " called outside a launch");
}
}  // namespace detail

void syncthreads(const char* site, int line)
{
    barrier(kSync, 1, site, line);
}

int syncthreads_and(int predicate, const char* site, int line)
{
    return barrier(kAnd, predicate, site, line);
}

int syncthreads_or(int predicate, const char* site, int line)
{
    return barrier(kOr, predicate, site, line);
}

int syncthreads_count(int predicate, const char* site, int line)
{
    return barrier(kCount, predicate, site, line);
}

void warp_exchange(const void* mine, void* all, std::size_t bytes, const char* site, int line)
{
    Fiber& f    = current("warp_exchange");
    Warp&  w    = warp_of(f);
    const int l = f.tid % 32;
    f.site      = Site{site, line};
    if (w.exited > 0) {
        HOSTEXEC_STOP("warp divergence",
               "reaches the collective at " + str(f.site) + " after lane " + std::to_string(w.first_exited) +
                   " of its warp returned");
    }
    if (w.arrived == 0) {
        w.site  = f.site;
        w.bytes = bytes;
        w.buf.assign(32 * bytes, 0);
    }
    else if (!same_site(w.site, f.site) || w.bytes != bytes) {
        HOSTEXEC_STOP("warp divergence", "reaches the collective at " + str(f.site) + " (" + std::to_string(bytes) +
                                      " bytes) while " + std::to_string(w.arrived) + " lanes of its warp wait at " +
                                      str(w.site) + " (" + std::to_string(w.bytes) + " bytes)");
    }
    // Each lane's value goes to its slot in the shared buffer first, so no lane's output is
    // touched until all of them have arrived.
    std::memcpy(w.buf.data() + l * bytes, mine, bytes);
    w.all[l] = all;
    if (++w.arrived < w.lanes) {
        block_here(f, State::AtCollective);
        return;
    }
    w.arrived    = 0;
    // The lanes of a warp are neighbours in the fiber vector, so stepping back by the lane number
    // gives lane 0.
    Fiber* lanes = &f - l;
    for (int i = 0; i < w.lanes; ++i) {
        // All 32 slots are copied even in a short warp, so the caller's array must hold 32
        // elements; the slots of absent lanes are zero.
        std::memcpy(w.all[i], w.buf.data(), 32 * bytes);
        if (i != l) {
            set_state(lanes[i], State::Runnable);
        }
    }
}

void spin_yield()
{
    Fiber&  f = current("spin_yield");
    Launch& L = *g_launch;
    if (f.spun_interval != L.interval) {
        f.spun_interval = L.interval;
        ++L.spun;
    }
    // The caller polls again when it returns. Parking instead of staying runnable lets other
    // threads run first and lets the scheduler notice a round in which nobody gets further.
    block_here(f, State::Parked);
}

void fail(const std::string& message)
{
    if (!g_current) {
        throw std::logic_error("hostexec::fail outside a launch: " + message);
    }
    HOSTEXEC_STOP(message + "; " + who(*g_current) + ", last sync " + str(g_current->site));
}

void fail(const char* message)
{
    if (!g_current) {
        throw std::logic_error(std::string("hostexec::fail outside a launch: ") + message);
    }
    HOSTEXEC_STOP(message + ("; " + who(*g_current)) + ", last sync " + str(g_current->site));
}

void register_global(const void* p, std::size_t bytes, const std::string& name)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // Rejects a range whose end would not be representable, as the overlap tests below and the
    // bounds checks compare with begin + bytes.
    if (bytes > UINTPTR_MAX - a) {
        throw std::invalid_argument("hostexec::register_global: '" + name + "' wraps the address space");
    }
    // A buffer registered again at the same start replaces its old entry, so a changed size is not
    // taken for an overlap with itself.
    g_globals.erase(a);
    // The registered ranges are disjoint and sorted, so a new one can only clash with its direct
    // neighbours if it clashes at all.
    auto next = g_globals.lower_bound(a);
    if (next != g_globals.end() && next->first < a + bytes) {
        throw std::invalid_argument("hostexec::register_global: '" + name + "' overlaps '" + next->second.name + "'");
    }
    if (next != g_globals.begin() && std::prev(next)->second.end > a) {
        throw std::invalid_argument("hostexec::register_global: '" + name + "' overlaps '" +
                                    std::prev(next)->second.name + "'");
    }
    g_globals[a] = Buffer{a, a + bytes, name};
    g_last_hit   = nullptr;
}

void unregister_global(const void* p)
{
    g_globals.erase(reinterpret_cast<uintptr_t>(p));
    g_last_hit = nullptr;
}

void clear_globals()
{
    g_globals.clear();
    g_last_hit = nullptr;
}

void check_global(const void* p, std::size_t bytes, std::size_t align, bool write)
{
    // The return address is taken in the exported function: a level deeper it would name this file
    // and not the kernel code that made the access.
    check_global_at(p, bytes, align, write, __builtin_return_address(0));
}

void note_global_store()
{
    if (g_launch) {
        g_launch->event = true;
    }
}

void check_shared(const void* p, std::size_t bytes, std::size_t align, bool write)
{
    check_shared_at(p, bytes, align, write, __builtin_return_address(0));
}

void shared_read(const void* p, std::size_t bytes)
{
    const void*       ra  = __builtin_return_address(0);
    const std::size_t off = check_shared_at(p, bytes, 1, false, ra);
    Fiber&            f   = *g_current;
    Cta&              c   = cta_of(f);
    if (c.pending.empty()) {
        return;
    }
    for (std::size_t i = off; i < off + bytes; ++i) {
        // Reading the target of a copy in flight is an error even for the thread that issued it,
        // because the data count as present only after its wait.
        if (c.pending[i] != 0) {
            const int owner = static_cast<int>(c.pending[i] & 1023);
            HOSTEXEC_STOP("cp.async read before wait",
                   "read of shared bytes " + std::to_string(off) + " .. " + std::to_string(off + bytes - 1) +
                       ": byte " + std::to_string(i) + " is the target of a cp.async by " +
                       (owner == f.tid ? std::string("this thread") : "thread #" + std::to_string(owner)) +
                       " not yet waited for",
                   ra);
        }
        // The thread that waited may read its own copy at once, while others need a barrier in
        // between. Thread 5 leaves the mark 6, which only thread 5 matches.
        if (c.unpublished[i] != 0 && c.unpublished[i] != f.tid + 1) {
            HOSTEXEC_STOP("cp.async read before barrier",
                   "read of shared bytes " + std::to_string(off) + " .. " + std::to_string(off + bytes - 1) +
                       ": byte " + std::to_string(i) + " was written by the cp.async wait of thread #" +
                       std::to_string(c.unpublished[i] - 1) + " and no barrier has passed since",
                   ra);
        }
    }
}

void shared_write(const void* p, std::size_t bytes)
{
    const std::size_t off = check_shared_at(p, bytes, 1, true, __builtin_return_address(0));
    Cta&              c   = cta_of(*g_current);
    if (!c.unpublished.empty()) {
        // An ordinary store replaces the copied bytes, so the copy's mark no longer applies to
        // them. A copy still in flight to them stays pending.
        std::fill_n(c.unpublished.begin() + static_cast<std::ptrdiff_t>(off), bytes, uint16_t{0});
    }
}

void cp_async(void* smem, const void* src, int cp_size, int src_size, bool pred)
{
    const void* ra = __builtin_return_address(0);
    Fiber&      f  = current("cp_async");
    if (cp_size != 4 && cp_size != 8 && cp_size != 16) {
        HOSTEXEC_STOP("cp.async misuse", "cp-size " + std::to_string(cp_size) + " (4, 8 or 16)", ra);
    }
    // A false predicate makes the call a no-op, so its addresses and src-size are not looked at;
    // only the cp-size is checked in either case.
    if (!pred) {
        return;
    }
    if (src_size < 0 || src_size > cp_size) {
        HOSTEXEC_STOP("cp.async misuse",
               "src-size " + std::to_string(src_size) + " outside [0, " + std::to_string(cp_size) + "]", ra);
    }
    const uintptr_t d = reinterpret_cast<uintptr_t>(smem);
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    if (d % cp_size != 0 || s % cp_size != 0) {
        HOSTEXEC_STOP("cp.async misuse", std::string(d % cp_size ? "shared" : "global") + " address " +
                                      hex(d % cp_size ? d : s) + " not aligned to its cp-size " +
                                      std::to_string(cp_size),
               ra);
    }
    const std::size_t off = check_shared_at(smem, cp_size, 1, true, ra, "cp.async");
    // With src-size 0 the source is never read, so it needs no registered buffer, though its
    // alignment was checked above.
    if (src_size > 0) {
        check_global_at(src, static_cast<std::size_t>(src_size), 1, false, ra);
    }
    Cta& c = cta_of(f);
    ensure_tracking(c);
    Copy cp;
    cp.dst    = static_cast<char*>(smem);
    cp.size   = static_cast<uint8_t>(cp_size);
    // The thread in the low 10 bits (at most 1024 per CTA), never 0.
    if ((++f.copies_issued << 10) == 0) {
        // The shifted counter wraps to 0 after 2^22 copies of one thread; skipping that value
        // keeps thread 0 from getting the ticket 0, which means no copy.
        ++f.copies_issued;
    }
    // Copy 1 of thread 5 has ticket 1024 + 5 = 1029, and 1029 & 1023 gives back the 5 that
    // shared_read reports.
    cp.ticket = (f.copies_issued << 10) | static_cast<uint32_t>(f.tid);
    std::memset(cp.data, 0, sizeof cp.data);
    if (src_size > 0) {
        // With cp-size 16 and src-size 10, ten bytes come from the global buffer and the last six
        // are zeros.
        std::memcpy(cp.data, src, static_cast<std::size_t>(src_size));
    }
    for (std::size_t i = off; i < off + static_cast<std::size_t>(cp_size); ++i) {
        // A newer copy to the same bytes takes over the entry, so completing the older one does
        // not mark them as arrived.
        c.pending[i] = cp.ticket;
    }
    f.uncommitted.push_back(cp);
}

void cp_async_commit()
{
    Fiber& f = current("cp_async_commit");
    f.groups.emplace_back(std::move(f.uncommitted));
    f.uncommitted.clear();
}

void cp_async_wait(int pending)
{
    Fiber& f = current("cp_async_wait");
    if (pending < 0) {
        HOSTEXEC_STOP("cp.async misuse", "wait_group " + std::to_string(pending), __builtin_return_address(0));
    }
    // Completes the oldest groups until at most `pending` remain: with three groups and pending =
    // 1, the first two are written and the newest stays in flight. Copies not yet committed belong
    // to no group and are not waited for.
    while (f.groups.size() > static_cast<std::size_t>(pending)) {
        complete_group(f, f.groups.front());
        f.groups.erase(f.groups.begin());
    }
}

void cp_async_wait_all()
{
    // Copies issued since the last commit are put into a group first, so waiting for zero groups
    // covers them as well.
    cp_async_commit();
    cp_async_wait(0);
}

void release_fiber_stacks()
{
    // The stacks of a running launch are not in the pool, but they return to it when the launch
    // ends and rely on the recorded size, which is reset here.
    if (g_launch) {
        throw std::logic_error("hostexec::release_fiber_stacks during a launch");
    }
    release_pool();
    g_pool_stack_size = 0;
}

}  // namespace hostexec
