#pragma once

// Thread maps and tile iterators of the int8 main loops, per generation, as
// the Parts' tables give them. Kept apart from the main-loop types so that a
// host-only unit can include them.

#include <cstdint>

#include "cutlass/arch/arch.h"
#include "cutlass/half.h"
#include "cutlass/layout/tensor_op_multiplicand_sm70.h"
#include "cutlass/layout/tensor_op_multiplicand_sm75.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/transform/pitch_linear_thread_map.h"
#include "cutlass/transform/threadblock/predicated_tile_access_iterator.h"
#include "cutlass/transform/threadblock/predicated_tile_iterator.h"
#include "cutlass/transform/threadblock/regular_tile_access_iterator_tensor_op.h"
#include "cutlass/transform/threadblock/regular_tile_iterator_tensor_op.h"
#include "cutlass/transform/threadblock/regular_tile_iterator_tensor_op_sm70.h"

namespace dqt {

using cutlass::half_t;
using cutlass::MatrixShape;
using cutlass::layout::ColumnMajor;
using cutlass::layout::PitchLinearShape;
using cutlass::layout::RowMajor;
namespace tb = cutlass::transform::threadblock;

/// The scale row: 16 threads with 8 fp16 each; shared by all generations.
using ScaleThreadMap = cutlass::transform::PitchLinearStripminedThreadMap<PitchLinearShape<128, 1>, 16, 8>;
using IteratorScale = tb::PredicatedTileIterator<MatrixShape<1, 128>, half_t, RowMajor, 0, ScaleThreadMap, 8, false>;

/// B of Turing and Ampere: a 128 x 64 tile of the interleaved column-major
/// view in global memory, a 64 x 128 (k x n) column-major tile in shared
/// memory; the two maps move the same 16 bytes per access.
using GlobalThreadMapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<128, 64>, 128,
                                                                           PitchLinearShape<8, 4>, 16>;
using SmemThreadMapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, 128>, 128,
                                                                         PitchLinearShape<4, 8>, 16>;
using SmemLayoutB = cutlass::layout::ColumnMajorTensorOpMultiplicandCrosswise<8, 64>;
using SmemLayoutA = cutlass::layout::RowMajorTensorOpMultiplicandCrosswise<16, 64>;

template <int TM>
using ThreadMapA = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, TM>, 128,
                                                                     PitchLinearShape<8, 4>, 8>;

template <int TM>
struct Sm80Iterators {
  using IteratorA = tb::PredicatedTileAccessIterator<MatrixShape<TM, 64>, half_t, RowMajor, 1, ThreadMapA<TM>,
                                                     cutlass::Array<half_t, 8, false>, false>;
  using SmemIteratorA = tb::RegularTileAccessIterator<MatrixShape<TM, 64>, half_t, SmemLayoutA, 0, ThreadMapA<TM>, 16>;
  using IteratorB = tb::PredicatedTileAccessIterator<MatrixShape<128, 64>, uint8_t, ColumnMajor, 0, GlobalThreadMapB,
                                                     cutlass::Array<uint8_t, 16, false>, false>;
  using SmemIteratorB = tb::RegularTileAccessIterator<MatrixShape<64, 128>, uint8_t, SmemLayoutB, 1, SmemThreadMapB, 16>;
};

template <int TM>
struct Sm75Iterators {
  using IteratorA = tb::PredicatedTileIterator<MatrixShape<TM, 64>, half_t, RowMajor, 1, ThreadMapA<TM>, 8, false>;
  using SmemIteratorA = tb::RegularTileIterator<MatrixShape<TM, 64>, half_t, SmemLayoutA, 0, ThreadMapA<TM>, 16>;
  using IteratorB = tb::PredicatedTileIterator<MatrixShape<128, 64>, uint8_t, ColumnMajor, 0, GlobalThreadMapB, 16, false>;
  using SmemIteratorB = tb::RegularTileIterator<MatrixShape<64, 128>, uint8_t, SmemLayoutB, 1, SmemThreadMapB, 16>;
};

/// Volta: 4 x 8 lanes along k for A, row-major B in 8-byte accesses, fp16 B
/// in shared memory.
template <int TM>
struct Sm70Iterators {
  using ThreadMapA = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, TM>, 128,
                                                                       PitchLinearShape<4, 8>, 8>;
  using IteratorA = tb::PredicatedTileIterator<MatrixShape<TM, 64>, half_t, RowMajor, 1, ThreadMapA, 8, false>;
  using SmemIteratorA = tb::RegularTileIterator<MatrixShape<TM, 64>, half_t,
                                                cutlass::layout::RowMajorVoltaTensorOpMultiplicandCrosswise<16, 64>,
                                                0, ThreadMapA, 16>;
  using ThreadMapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<128, 64>, 128,
                                                                       PitchLinearShape<8, 4>, 8>;
  using IteratorB = tb::PredicatedTileIterator<MatrixShape<64, 128>, uint8_t, RowMajor, 0, ThreadMapB, 8, false>;
  using SmemLayoutB = cutlass::layout::RowMajorVoltaTensorOpMultiplicandBCongruous<16>;
  using SmemIteratorB = tb::RegularTileIterator<MatrixShape<64, 128>, half_t, SmemLayoutB, 0, ThreadMapB, 16>;
};

}  // namespace dqt
