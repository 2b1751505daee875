#pragma once

// Thread maps and tile iterators of the int8 main loops, per generation, as
// the production builder (DefaultDqMma, default_dq_mma.h) assembles them:
// the tests read them from there rather than restating them. Kept apart
// from the main-loop types so that a host-only unit can include them.

#include <cstdint>

#include "cutlass/arch/arch.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/half.h"
#include "cutlass/matrix_shape.h"

#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"

namespace dqt {

using cutlass::half_t;
using cutlass::MatrixShape;
using cutlass::layout::ColumnMajor;
using cutlass::layout::PitchLinearShape;
using cutlass::layout::RowMajor;
namespace tb = cutlass::transform::threadblock;
namespace dq_detail = cutlass::gemm::threadblock::dq_detail;

/// The production main loop of a generation for a TM x 128 x 64 CTA.
template <typename ArchTag, int TM, int Stages>
using DqMmaOf = cutlass::gemm::threadblock::DefaultDqMma<ArchTag, cutlass::gemm::GemmShape<TM, 128, 64>,
                                                         cutlass::gemm::GemmShape<TM, 32, 64>, Stages>;

/// The scale row: 16 threads with 8 fp16 each; shared by all generations.
using ScaleThreadMap = dq_detail::ScaleThreadMap;
using IteratorScale = dq_detail::IteratorScale;

/// B of Turing and Ampere: a 128 x 64 tile of the interleaved column-major
/// view in global memory, a 64 x 128 (k x n) column-major tile in shared
/// memory; the two maps move the same 16 bytes per access.
using GlobalThreadMapB = dq_detail::InterleavedWeightTile<uint8_t>::GlobalThreadMap;
using SmemThreadMapB = dq_detail::InterleavedWeightTile<uint8_t>::SmemThreadMap;
using SmemLayoutB = dq_detail::InterleavedWeightTile<uint8_t>::SmemLayout;
using SmemLayoutA = dq_detail::SmemLayoutA;

template <int TM>
using ThreadMapA = dq_detail::ThreadMapA<TM>;

/// The iterators do not depend on the stage count.
template <typename Builder>
struct IteratorsOf {
  using IteratorA = typename Builder::IteratorA;
  using SmemIteratorA = typename Builder::SmemIteratorA;
  using IteratorB = typename Builder::IteratorB;
  using SmemIteratorB = typename Builder::SmemIteratorB;
};

template <int TM>
struct Sm80Iterators : IteratorsOf<DqMmaOf<cutlass::arch::Sm80, TM, 2>> {};

template <int TM>
struct Sm75Iterators : IteratorsOf<DqMmaOf<cutlass::arch::Sm75, TM, 2>> {};

/// Volta: 4 x 8 lanes along k for A, row-major B in 8-byte accesses, fp16 B
/// in shared memory.
template <int TM>
struct Sm70Iterators : IteratorsOf<DqMmaOf<cutlass::arch::Sm70, TM, 2>> {
  using ThreadMapA = typename DqMmaOf<cutlass::arch::Sm70, TM, 2>::ThreadMapA;
  using ThreadMapB = typename DqMmaOf<cutlass::arch::Sm70, TM, 2>::ThreadMapB;
  using SmemLayoutB = typename DqMmaOf<cutlass::arch::Sm70, TM, 2>::SmemLayoutB;
};

}  // namespace dqt
