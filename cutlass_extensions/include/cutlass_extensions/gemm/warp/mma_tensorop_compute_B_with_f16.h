#pragma once

// Warp-level tensor-core multiply whose B operand is loaded from shared
// memory in its stored (quantized, biased) form and converted to fp16 in
// registers by the main loop, just before the fp16 instruction.
//
// B is loaded in steps of LoadInstructionShape::kK rows, 16 bytes of k for
// each of the warp's 32 columns per ldmatrix.x4 (16 int8 or 32 int4
// weights), which can be deeper than the instruction's k (8 on Turing, 16 on
// Ampere). One converted B fragment then feeds kExpansionFactor instruction
// steps.
//
// Fragment contract (lane L, g = L / 4, t = L % 4): word j of FragmentB is
// the 4-byte group t of column 8j + g of the current k-group; after the
// conversion the elements of column block j are
//   [j * kBlockElements, (j + 1) * kBlockElements)
// in the order the instruction's B registers take them, kMmaBElements per
// instruction step. The processed layout's row permutation is what makes
// this hold: for int4, word t of a 32-deep k-group holds the rows 2t, 2t + 1,
// 2t + 8, 2t + 9, 2t + 16, 2t + 17, 2t + 24, 2t + 25, which the converter
// emits in that order, so element e of a block is row 8 (e / 2) + 2t + e % 2
// (16 x 8 x 16: elements 4s to 4s + 3 for step s; 16 x 8 x 8: 2s, 2s + 1);
// for int8 the same holds with 16-deep k-groups.

#include "cutlass/arch/mma.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/warp/mma_tensor_op_policy.h"
#include "cutlass/gemm/warp/mma_tensor_op_tile_iterator.h"
#include "cutlass/gemm/warp/mma_tensor_op_tile_iterator_sm80.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"

namespace cutlass {
namespace gemm {
namespace warp {

template <
    /// Warp tile (concept: GemmShape)
    typename Shape_,
    /// Element of A (fp16)
    typename ElementA_,
    /// Shared-memory layout of A
    typename LayoutA_,
    /// Element of B as stored in shared memory (the quantized type)
    typename ElementB_,
    /// Shared-memory layout of B
    typename LayoutB_,
    /// Accumulator element
    typename ElementC_,
    /// Accumulator layout
    typename LayoutC_,
    /// MmaTensorOpPolicy with the fp16 x fp16 instruction
    typename Policy_,
    /// Instruction shape for which B fragments are loaded (k step of a B load)
    typename SharedMemoryInstructionShape_,
    /// Partitions along k
    int PartitionsK_ = 1,
    /// Accumulators stored row-major (interleaved outputs) or column-major
    bool AccumulatorsInRowMajor = false,
    /// Enabling parameter for specialisations
    typename Enable = bool>
class MmaTensorOpComputeBWithF16 {
 public:
  using Shape = Shape_;
  using ElementA = ElementA_;
  using LayoutA = LayoutA_;
  using ElementB = ElementB_;
  using LayoutB = LayoutB_;
  using ElementC = ElementC_;
  using LayoutC = LayoutC_;
  using Policy = Policy_;

  /// The tensor-core instruction (concept: arch::Mma)
  using ArchMmaOperator = typename Policy::Operator;
  using MathOperator = typename ArchMmaOperator::Operator;
  using ArchTag = typename ArchMmaOperator::ArchTag;
  using OperatorClass = arch::OpClassTensorOp;

  using InstructionShape = typename ArchMmaOperator::Shape;
  using SharedMemoryInstructionShape = SharedMemoryInstructionShape_;

  static_assert(platform::is_same<typename ArchMmaOperator::ElementA, half_t>::value &&
                    platform::is_same<typename ArchMmaOperator::ElementB, half_t>::value,
                "The instruction multiplies fp16 operands");
  static_assert(platform::is_same<ElementA, half_t>::value, "A is fp16");
  static_assert(SharedMemoryInstructionShape::kM == InstructionShape::kM &&
                    SharedMemoryInstructionShape::kN == InstructionShape::kN,
                "A B load covers the instruction's M and N");
  static_assert(SharedMemoryInstructionShape::kK % InstructionShape::kK == 0,
                "A B load covers whole instruction steps along k");

  /// Instruction steps fed by one loaded (and converted) B fragment.
  static int const kExpansionFactor = SharedMemoryInstructionShape::kK / InstructionShape::kK;

  static ComplexTransform const kTransformA = ComplexTransform::kNone;
  static ComplexTransform const kTransformB = ComplexTransform::kNone;

  static int const kThreadCount = 32;
  static int const kPartitionsK = PartitionsK_;

 public:
  /// A: one instruction step (k = InstructionShape::kK) per load.
  using IteratorA = MmaTensorOpMultiplicandTileIterator<MatrixShape<Shape::kM, Shape::kK>, Operand::kA, ElementA,
                                                        LayoutA,
                                                        MatrixShape<InstructionShape::kM, InstructionShape::kK>,
                                                        Policy::OpDelta::kRow, kThreadCount, kPartitionsK>;

  using FragmentA = typename IteratorA::Fragment;
  using TransformedFragmentA = Array<typename ArchMmaOperator::ElementA, FragmentA::kElements>;

  /// B: one k-group (k = SharedMemoryInstructionShape::kK) per load, as stored.
  using IteratorB =
      MmaTensorOpMultiplicandTileIterator<MatrixShape<Shape::kK, Shape::kN>, Operand::kB, ElementB, LayoutB,
                                          MatrixShape<SharedMemoryInstructionShape::kK, InstructionShape::kN>,
                                          Policy::OpDelta::kRow, kThreadCount, kPartitionsK>;

  using FragmentB = typename IteratorB::Fragment;
  using TransformedFragmentB = Array<typename ArchMmaOperator::ElementB, FragmentB::kElements>;

  using IteratorC = MmaTensorOpAccumulatorTileIterator<MatrixShape<Shape::kM, Shape::kN>, ElementC, LayoutC,
                                                       InstructionShape, typename Policy::OpDelta>;

  using FragmentC = typename IteratorC::Fragment;

  using MmaIterations = MatrixShape<Shape::kM / InstructionShape::kM, Shape::kN / InstructionShape::kN>;

  static_assert(Shape::kM % InstructionShape::kM == 0 && Shape::kN % InstructionShape::kN == 0,
                "Warp tile is a whole number of instruction tiles");

  using MmaOperandA = typename ArchMmaOperator::FragmentA;
  using MmaOperandB = typename ArchMmaOperator::FragmentB;
  using MmaOperandC = typename ArchMmaOperator::FragmentC;

  /// Converted B elements of one column block (one instruction column tile).
  static int const kBlockElements = TransformedFragmentB::kElements / MmaIterations::kColumn;
  /// B elements of one instruction.
  static int const kMmaBElements = MmaOperandB::kElements;

  static_assert(kBlockElements == kExpansionFactor * kMmaBElements,
                "A converted B fragment holds kExpansionFactor instruction operands per column block");
  static_assert(FragmentA::kElements == MmaIterations::kRow * MmaOperandA::kElements,
                "One A fragment is one instruction step");

 public:
  ArchMmaOperator mma;

 public:
  CUTLASS_DEVICE
  MmaTensorOpComputeBWithF16() {}

  /// D = A x B + C for one instruction step. `warp_tileB_k_offset` selects
  /// which of the kExpansionFactor instruction operands of each column block
  /// the step uses.
  CUTLASS_DEVICE
  void operator()(FragmentC& D, TransformedFragmentA const& A, TransformedFragmentB const& B, FragmentC const& C,
                  int const warp_tileB_k_offset) const {
    D = C;

    MmaOperandA const* ptr_A = reinterpret_cast<MmaOperandA const*>(&A);
    MmaOperandB const* ptr_B = reinterpret_cast<MmaOperandB const*>(&B);
    MmaOperandC* ptr_D = reinterpret_cast<MmaOperandC*>(&D);

    // n outer with a serpentine m: the B operand of a column block stays in
    // registers across the m tiles.
    CUTLASS_PRAGMA_UNROLL
    for (int n = 0; n < MmaIterations::kColumn; ++n) {
      CUTLASS_PRAGMA_UNROLL
      for (int m = 0; m < MmaIterations::kRow; ++m) {
        int const m_serpentine = ((n % 2) ? (MmaIterations::kRow - 1 - m) : m);
        int const b_idx = n * kExpansionFactor + warp_tileB_k_offset;
        if (AccumulatorsInRowMajor) {
          int const c_idx = n + m_serpentine * MmaIterations::kColumn;
          mma(ptr_D[c_idx], ptr_A[m_serpentine], ptr_B[b_idx], ptr_D[c_idx]);
        } else {
          int const c_idx = m_serpentine + n * MmaIterations::kRow;
          mma(ptr_D[c_idx], ptr_A[m_serpentine], ptr_B[b_idx], ptr_D[c_idx]);
        }
      }
    }
  }
};

}  // namespace warp
}  // namespace gemm
}  // namespace cutlass
