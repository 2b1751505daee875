// The fifteen configurations of the int4 main path with the shared memory of
// their kernels: the one copy that the compile-time checks, the stand-in
// tests and the GPU tests read.
//
// Shared memory = Stages x (TM x 64 fp16 of A + one 64 x 128 B tile) + 256
// bytes of scales; the B tile is 4-bit on Turing and Ampere (4096 bytes) and
// fp16 on Volta (16384), which converts before the shared store. At 48 KiB
// or more a kernel opts in to its dynamic shared memory.
#pragma once

#include <cstddef>
#include <utility>

#include "cutlass/arch/arch.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

namespace mwint4 {

enum class Gen : int { Sm70 = 70, Sm75 = 75, Sm80 = 80 };

struct Config {
    Gen  gen;
    int  tm;
    int  stages;
    int  smem;
    bool opt_in;
};

constexpr Config kConfigs[] = {
    {Gen::Sm70, 32, 2, 41216, false},  {Gen::Sm70, 64, 2, 49408, true},   {Gen::Sm70, 128, 2, 65792, true},
    {Gen::Sm75, 32, 2, 16640, false},  {Gen::Sm75, 64, 2, 24832, false},  {Gen::Sm75, 128, 2, 41216, false},
    {Gen::Sm80, 32, 2, 16640, false},  {Gen::Sm80, 32, 3, 24832, false},  {Gen::Sm80, 32, 4, 33024, false},
    {Gen::Sm80, 64, 2, 24832, false},  {Gen::Sm80, 64, 3, 37120, false},  {Gen::Sm80, 64, 4, 49408, true},
    {Gen::Sm80, 128, 2, 41216, false}, {Gen::Sm80, 128, 3, 61696, true},  {Gen::Sm80, 128, 4, 82176, true},
};
constexpr int kConfigCount = int(sizeof(kConfigs) / sizeof(kConfigs[0]));

template <Gen G>
struct ArchOf;
template <>
struct ArchOf<Gen::Sm70> {
    using type = cutlass::arch::Sm70;
};
template <>
struct ArchOf<Gen::Sm75> {
    using type = cutlass::arch::Sm75;
};
template <>
struct ArchOf<Gen::Sm80> {
    using type = cutlass::arch::Sm80;
};

using Weight = cutlass::integer_subbyte<4, false>;

/// Row I of the table as the template arguments of its instances.
template <int I>
struct Row {
    static constexpr Config config = kConfigs[I];
    static constexpr int    kIndex = I;
    using Arch             = typename ArchOf<config.gen>::type;
    using ThreadblockShape = cutlass::gemm::GemmShape<config.tm, 128, 64>;
    using WarpShape        = cutlass::gemm::GemmShape<config.tm, 32, 64>;
    static constexpr int kStages = config.stages;
};

/// f(Row<I>{}) for every row, in table order.
template <typename F, std::size_t... I>
void for_each_row(F&& f, std::index_sequence<I...>)
{
    (f(Row<int(I)>{}), ...);
}
template <typename F>
void for_each_row(F&& f)
{
    for_each_row(f, std::make_index_sequence<kConfigCount>());
}

/// The arch tag as it appears in a kernel's mangled name.
inline const char* mangled_arch(Gen g)
{
    return g == Gen::Sm70 ? "4Sm70" : g == Gen::Sm75 ? "4Sm75" : "4Sm80";
}

}  // namespace mwint4
