// Host runtime for kernels: runs a CUDA kernel's own source on the CPU, one
// fiber per GPU thread, every CTA of a grid alive at once. Test code only.
//
// Contract between the runtime (tests/executor/runtime/) and its users (the
// shadow CUTLASS headers, the GEMV fiber test, the GEMM harness). Signatures
// may be extended, not changed.
//
// Usage: link the CMake target mw_host_runtime (it brings the CUDA include
// directories and the -fno-strict-aliasing -ffp-contract=off that kernels
// compiled for the host need) and include host_cuda.h before the kernel's
// headers: it maps threadIdx & co., __syncthreads*, __shfl*_sync and __ldg
// onto this interface and explains how a kernel's `extern __shared__` array
// gets its CTA's arena. Register every global buffer the kernel may touch
// (register_global), then call launch(grid, block, shared_bytes, body,
// options) with a body that calls the kernel's function; check
// LaunchResult::ok and print LaunchResult::message on failure. Instruction
// models (ldmatrix, mma, cp.async, the semaphore) are built on
// warp_exchange, check_global / check_shared, shared_read / shared_write and
// the cp_async* calls; a spinning wait calls spin_yield once per check of its
// condition, and the store it waits for must be reported (check_global with
// write = true, or note_global_store) so that the deadlock detection sees
// progress. A diagnostic stops the launch: the fibers are abandoned, so
// objects on their stacks are never destroyed (keep heap-owning objects out
// of kernel bodies). A fiber's stack overflowing (LaunchOptions::stack_size)
// or a plain access running off its arena's pages faults in a guard page:
// the thread is named on stderr, then the process dies of the fault. One OS
// thread; launches are not reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hostexec {

struct Dim3 {
    unsigned x = 1, y = 1, z = 1;
};

// The order in which runnable fibers are resumed. Variation of the order is
// how plain shared-memory races show.
enum class Order {
    Forward,      // thread 0, 1, 2, ... of each CTA, CTAs in order; each CTA
                  // runs until all its threads block, then the next
    Reverse,      // the last thread first (of the last CTA first)
    Shuffled,     // a seeded random permutation of the grid's threads per round
    WarpAhead,    // greedy: the lowest runnable warp runs until it blocks
    LastWarpAhead // greedy: the highest runnable warp runs until it blocks
};

struct LaunchOptions {
    Order       order      = Order::Forward;
    uint64_t    seed       = 1;          // for Order::Shuffled
    std::size_t stack_size = 256 * 1024; // per fiber
    // Every byte of each CTA's dynamic shared memory before the launch:
    // 0xFF is a NaN as fp16, bf16 and fp32, so a read of bytes that were
    // never written shows in the results too.
    uint8_t     shared_fill = 0xFF;
};

// What a launch ended with. `ok` is false when a diagnostic fired; the
// first diagnostic's text is in `message` (all of them in `diagnostics`).
// A message starts with its kind, then names the CTA, the thread (its index,
// linear number, warp and lane) and the site: the file:line of the barrier
// or collective for the synchronisation kinds, the calling code (module +
// offset, for addr2line) and the thread's last barrier or collective for
// the access kinds. Kinds:
//   barrier divergence          a thread returned while others wait at a
//                               barrier, or arrivals from different sites
//   warp divergence             lanes of a warp at different collectives, or
//                               one returned or at a barrier while others wait
//   deadlock                    only spinning without progress (spin_yield)
//   global out of bounds        outside every registered buffer
//   global misaligned
//   shared out of bounds        outside the CTA's arena (also a plain store
//                               past its end, found by the marker at the end)
//   shared misaligned
//   cp.async read before wait   bytes of a copy not yet waited for
//   cp.async read before barrier  bytes another thread's wait completed, no
//                               barrier since
//   cp.async misuse             cp-size, src-size or alignment
//   cp.async in flight          copies never waited for when the kernel ends
//   exception                   the body threw
// and fail()'s own text. The first diagnostic stops the launch; the two
// checks of a launch's end (copies in flight, a plain store past the arena)
// run when every thread has returned.
struct LaunchResult {
    bool                     ok = true;
    std::string              message;
    std::vector<std::string> diagnostics;
};

// Runs `body` for every thread of `grid` x `block`, with `shared_bytes` of
// dynamic shared memory per CTA (filled with a marker pattern). Returns when
// every thread has returned or a diagnostic stopped the launch (the other
// fibers are abandoned, never resumed). Not reentrant.
LaunchResult launch(Dim3 grid, Dim3 block, std::size_t shared_bytes, const std::function<void()>& body,
                    const LaunchOptions& options = {});

// ---- the current thread (valid inside a body) ----
Dim3        thread_idx();
Dim3        block_idx();
Dim3        block_dim();
Dim3        grid_dim();
int         linear_thread();   // thread index within the CTA
int         lane();            // linear_thread() % 32
int         warp();            // linear_thread() / 32
char*       shared_base();     // this CTA's dynamic shared memory (page-aligned)
std::size_t shared_size();

namespace detail {
// What the accessors read, inline (kernels ask for threadIdx & co. all the
// time): the running fiber's view, set at every switch. A plain global: the
// runtime runs on one OS thread.
struct ThreadView {
    Dim3  thread_idx;
    Dim3  block_idx;
    int   linear = 0;
    char* shared = nullptr;
};
struct LaunchView {
    Dim3        grid, block;
    std::size_t shared_bytes = 0;
};
extern const ThreadView* g_thread;  // null outside a launch's fibers
extern LaunchView        g_launch_view;
[[noreturn]] void        outside_launch(const char* what);
inline const ThreadView& view(const char* what)
{
    if (!g_thread) {
        outside_launch(what);
    }
    return *g_thread;
}
}  // namespace detail

inline Dim3 thread_idx()
{
    return detail::view("thread_idx").thread_idx;
}
inline Dim3 block_idx()
{
    return detail::view("block_idx").block_idx;
}
inline Dim3 block_dim()
{
    detail::view("block_dim");
    return detail::g_launch_view.block;
}
inline Dim3 grid_dim()
{
    detail::view("grid_dim");
    return detail::g_launch_view.grid;
}
inline int linear_thread()
{
    return detail::view("linear_thread").linear;
}
inline int lane()
{
    return detail::view("lane").linear % 32;
}
inline int warp()
{
    return detail::view("warp").linear / 32;
}
inline char* shared_base()
{
    return detail::view("shared_base").shared;
}
inline std::size_t shared_size()
{
    detail::view("shared_size");
    return detail::g_launch_view.shared_bytes;
}

// ---- synchronisation ----
// __syncthreads: every thread of the CTA must arrive at the same call site;
// a thread that returns while others wait, or arrivals from different sites,
// are reported. Publishes completed cp.async bytes to the whole CTA.
void syncthreads(const char* site = __builtin_FILE(), int line = __builtin_LINE());
// __syncthreads_and / bar.red.and
int syncthreads_and(int predicate, const char* site = __builtin_FILE(), int line = __builtin_LINE());
// __syncthreads_or, __syncthreads_count
int syncthreads_or(int predicate, const char* site = __builtin_FILE(), int line = __builtin_LINE());
int syncthreads_count(int predicate, const char* site = __builtin_FILE(), int line = __builtin_LINE());

// A warp collective: each lane of the calling warp (all 32 must take part,
// at the same call site; otherwise a divergence is reported) deposits `bytes`
// bytes from `mine`; once all have arrived, `all` receives 32 x `bytes`
// bytes, lane 0 first. Instructions such as mma.sync, ldmatrix and shfl.sync
// are built on this.
void warp_exchange(const void* mine, void* all, std::size_t bytes, const char* site = __builtin_FILE(),
                   int line = __builtin_LINE());

template <typename T>
inline void warp_gather(const T& mine, T (&all)[32], const char* site = __builtin_FILE(),
                        int line = __builtin_LINE())
{
    warp_exchange(&mine, all, sizeof(T), site, line);
}

// A spin-wait step (a semaphore's acquire loop): gives other fibers a turn.
// Call it once per check of the wait's condition. A round ends when no fiber
// is runnable (each is blocked or spinning); a round in which every fiber
// that ran also spun, no global store was reported (check_global with
// write, note_global_store) and no thread returned ends in the state it
// began with: a deadlock is reported. Barriers passed inside the poll loop,
// as in a semaphore's wait, are no progress.
void spin_yield();

// Stops the launch with a diagnostic (never returns into the kernel). The
// stopped fiber's frames are never unwound: a message string the caller
// built on the heap stays allocated (the const char* form leaves nothing).
[[noreturn]] void fail(const std::string& message);
[[noreturn]] void fail(const char* message);

// ---- global memory: every access through the shadow instructions is checked ----
// Registers [p, p + bytes) as a global buffer (outside a launch).
void register_global(const void* p, std::size_t bytes, const std::string& name);
void unregister_global(const void* p);
void clear_globals();
// Reports an access of `bytes` at `p` that leaves every registered buffer or
// is not aligned to `align`.
void check_global(const void* p, std::size_t bytes, std::size_t align, bool write);
// Counts as progress for the deadlock detection.
void note_global_store();

// ---- shared memory ----
// Reports an access outside this CTA's dynamic shared memory or misaligned.
void check_shared(const void* p, std::size_t bytes, std::size_t align, bool write);
// A read of shared bytes by the current thread: reported if any byte is the
// target of a cp.async not yet waited for, or was completed by another
// thread's wait with no barrier since.
void shared_read(const void* p, std::size_t bytes);
// A plain store to shared memory by the current thread (clears tracking).
void shared_write(const void* p, std::size_t bytes);

// ---- cp.async ----
// Records a copy of `cp_size` bytes (4, 8 or 16; both addresses aligned to
// it): `src_size` bytes from global `src`, zero-fill for the rest; nothing
// when `pred` is false. The bytes land in shared memory at the thread's
// wait (cp_async_wait), not before.
void cp_async(void* smem, const void* src, int cp_size, int src_size, bool pred);
void cp_async_commit();
// cp.async.wait_group N: completes this thread's groups but the N newest.
void cp_async_wait(int pending);
// cp.async.wait_all
void cp_async_wait_all();

// Unmaps the pooled fiber stacks (kept between launches so that their pages
// need not fault in again). Outside a launch.
void release_fiber_stacks();

}  // namespace hostexec
