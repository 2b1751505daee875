// Host forms of the instructions behind the shadow CUTLASS headers, for the
// GPU thread of the calling fiber. Warp instructions gather their operands
// from all 32 lanes (hostexec::warp_gather: every lane must arrive at the
// same call) and compute with the pure models of warp_instructions.h; memory
// instructions go through the runtime's bounds, alignment and cp.async
// checks.
//
// PlantedFaults removes chosen waits or barriers, so that the tests can show
// that the checks catch a main loop without them. Test use only; off by
// default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host_runtime.h"
#include "hostexec/ptx/warp_instructions.h"

namespace hostexec {
namespace shadow {

struct PlantedFaults {
    /// cp.async.wait_group N (N > 0) or wait_all (N = 0) calls with this N do
    /// nothing; -1: none.
    int skip_cp_async_wait = -1;
    /// __syncthreads calls from a file whose path ends with this do nothing;
    /// empty: none.
    std::string skip_barriers_in;
};

inline PlantedFaults& planted_faults()
{
    static PlantedFaults faults;
    return faults;
}

inline bool ends_with(char const* path, std::string const& suffix)
{
    std::size_t const n = std::strlen(path);
    return !suffix.empty() && n >= suffix.size() && suffix.compare(0, suffix.size(), path + n - suffix.size()) == 0;
}

// ---- barriers -------------------------------------------------------------

inline void syncthreads(char const* file, int line)
{
    if (ends_with(file, planted_faults().skip_barriers_in)) {
        return;
    }
    ::hostexec::syncthreads(file, line);
}

// ---- mma.sync ---------------------------------------------------------------

/// The last result of the instruction per warp slot. Every lane of a warp
/// gathers the same operands, so the first lane computes the whole warp's
/// D and the others find it here; entries are matched by content, so a
/// collision between warps only costs a recomputation.
template <typename Model>
struct MmaMemo {
    static constexpr int kSlots = 256;
    struct Entry {
        bool                      valid = false;
        typename Model::Operands  in[ptx::kWarpSize];
        float                     out[ptx::kWarpSize][Model::kCElements];
    };
    static Entry& slot()
    {
        static Entry entries[kSlots];
        Dim3 const b = block_idx(), g = grid_dim();
        unsigned const block = (b.z * g.y + b.y) * g.x + b.x;
        return entries[(block * 32u + unsigned(warp())) % kSlots];
    }
};

/// D = A B + C for the calling lane's fragments (Fragment types of
/// cutlass::arch::Mma: Array<half_t, ...> and Array<float, 4>).
template <typename Model, typename FragD, typename FragA, typename FragB>
inline void mma_sync(FragD& d, FragA const& a, FragB const& b, FragD const& c, char const* site = __builtin_FILE(),
                     int line = __builtin_LINE())
{
    using Operands = typename Model::Operands;
    static_assert(sizeof(FragA) == sizeof(Operands::a) && sizeof(FragB) == sizeof(Operands::b) &&
                      sizeof(FragD) == sizeof(Operands::c),
                  "fragment sizes of the instruction");
    Operands mine;
    std::memcpy(mine.a, &a, sizeof mine.a);
    std::memcpy(mine.b, &b, sizeof mine.b);
    std::memcpy(mine.c, &c, sizeof mine.c);
    Operands all[ptx::kWarpSize];
    warp_gather(mine, all, site, line);
    auto& memo = MmaMemo<Model>::slot();
    if (!memo.valid || std::memcmp(memo.in, all, sizeof all) != 0) {
        std::memcpy(memo.in, all, sizeof all);
        Model::run(all, memo.out);
        memo.valid = true;
    }
    std::memcpy(&d, memo.out[lane()], sizeof memo.out[0]);
}

// ---- ldmatrix ---------------------------------------------------------------

/// ldmatrix.sync.aligned.m8n8.xCount[.trans].shared.b16: this lane gives
/// `row` (used when it is one of the address lanes) and receives its
/// registers.
template <int Count, bool Trans>
inline void ldmatrix(uint32_t (&d)[Count], void const* row, char const* site = __builtin_FILE(),
                     int line = __builtin_LINE())
{
    using Model = ptx::LdMatrix<Count, Trans>;
    if (lane() < Model::kAddressLanes) {
        check_shared(row, 16, 16, false);
        shared_read(row, 16);
    }
    void const* rows[ptx::kWarpSize];
    warp_gather(row, rows, site, line);
    Model::lane_result(rows, lane(), d);
}

// ---- shared and global memory -------------------------------------------------

template <typename T>
inline void shared_load(T& dst, void const* p)
{
    check_shared(p, sizeof(T), sizeof(T) < 16 ? sizeof(T) : 16, false);
    shared_read(p, sizeof(T));
    std::memcpy(&dst, p, sizeof(T));
}

/// Predicated ld.global of `bytes` (vectors of up to 16 bytes, aligned to
/// their width): nothing is read, and `dst` keeps its bytes, when `pred` is
/// false.
inline void global_load(void* dst, void const* p, std::size_t bytes, bool pred)
{
    if (!pred) {
        return;
    }
    check_global(p, bytes, bytes < 16 ? bytes : 16, false);
    std::memcpy(dst, p, bytes);
}

inline void global_store(void* p, void const* src, std::size_t bytes, bool pred)
{
    if (!pred) {
        return;
    }
    check_global(p, bytes, bytes < 16 ? bytes : 16, true);
    std::memcpy(p, src, bytes);
    note_global_store();
}

// ---- cp.async -----------------------------------------------------------------

inline void cp_async_wait_group(int pending)
{
    if (planted_faults().skip_cp_async_wait == pending) {
        return;
    }
    if (pending == 0) {
        cp_async_wait_all();
    }
    else {
        cp_async_wait(pending);
    }
}

// ---- the split-k semaphore (ld.global.acquire.gpu / st.global.release.gpu) -----

inline int load_acquire(int const* p)
{
    check_global(p, sizeof(int), sizeof(int), false);
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

inline void store_release(int* p, int value)
{
    check_global(p, sizeof(int), sizeof(int), true);
    __atomic_store_n(p, value, __ATOMIC_RELEASE);
    note_global_store();
}

}  // namespace shadow
}  // namespace hostexec
