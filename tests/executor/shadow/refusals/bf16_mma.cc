// Must not compile for the host executor: a tensor-core instruction without
// a host model (bf16 m16n8k16).
#include "cutlass/arch/mma.h"

using Mma = cutlass::arch::Mma<cutlass::gemm::GemmShape<16, 8, 16>, 32, cutlass::bfloat16_t, cutlass::layout::RowMajor,
                               cutlass::bfloat16_t, cutlass::layout::ColumnMajor, float, cutlass::layout::RowMajor,
                               cutlass::arch::OpMultiplyAdd>;

void run(Mma::FragmentC& d, Mma::FragmentA const& a, Mma::FragmentB const& b)
{
    Mma{}(d, a, b, d);
}
