/*
 * Answers an occupancy query or enqueues one fp16 GEMM, never both in one call. For a launch,
 * mixed_gemm_arguments first turns the pointers and sizes into a checked argument record, the
 * adaptor is then initialised from that record with the workspace and stream, and
 * launch_gemm_kernel starts the kernel last. A failure that one of these steps reports is thrown
 * as std::runtime_error, so each step can rely on the ones before it.
 */
#pragma once

// Definition of the main-path launcher for int8 and packed int4 weights.
// Included only by the generated instance units: each unit instantiates the
// launchers of one weight type, generation, CTA height and stage count, so a
// kernel is compiled once and never in the dispatch unit.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "cutlass/cutlass.h"
#include "cutlass/device_kernel.h"
#include "cutlass/gemm/gemm.h"

#include "cutlass_extensions/compute_occupancy.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_kernel_launch.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_arguments.h"
#include "utils/logger.h"

namespace morwen {

template <typename T,
          typename WeightType,
          typename arch,
          typename EpilogueTag,
          typename ThreadblockShape,
          typename WarpShape,
          int Stages>
void generic_mixed_gemm_kernelLauncher(const T*          A,
                                       const WeightType* B,
                                       const T*          weight_scales,
                                       const T*          biases,
                                       T*                C,
                                       int               m,
                                       int               n,
                                       int               k,
                                       int               bias_stride,
                                       CutlassGemmConfig gemm_config,
                                       char*             workspace,
                                       size_t            workspace_bytes,
                                       cudaStream_t      stream,
                                       int*              occupancy)
{
    MW_LOG_TRACE_SIGNATURE();

    static_assert(std::is_same<T, cutlass::half_t>::value, "activations, scales, biases and output are fp16");
    static_assert(std::is_same<WeightType, uint8_t>::value || std::is_same<WeightType, cutlass::uint4b_t>::value,
                  "int8 or packed int4 weights");

    using Types      = MixedGemmLaunchTypes<arch, EpilogueTag, ThreadblockShape, WarpShape, Stages, WeightType>;
    using GemmKernel = typename Types::GemmKernel;
    using Gemm       = typename Types::Gemm;
    using OutputOp   = typename Types::OutputOp;

    // The query returns ahead of the argument checks, so pointers, sizes and k_slices go unread
    // and a k that a launch would refuse still gets its count.
    if (occupancy != nullptr) {
        *occupancy = compute_kernel_occupancy<GemmKernel>();
        return;
    }

    // With 64-deep k tiles and two slices, k = 256 gives slices of 128 and passes, while k = 192
    // gives 96 and throws on Turing and Ampere. The record's batch_count may have dropped to 1, so
    // code below must read args and not gemm_config.k_slices.
    typename GemmKernel::Arguments const args = mixed_gemm_arguments<Gemm, OutputOp>(
        A, B, weight_scales, biases, C, m, n, k, bias_stride, gemm_config, workspace_bytes);

    Gemm                  gemm;
    // Must succeed before the launch, which takes its grid shape and kernel parameters from this
    // object.
    cutlass::Status const status = gemm.initialize(args, workspace, stream);
    if (status != cutlass::Status::kSuccess) {
        launcher_detail::throw_status("Failed to initialize cutlass fpA_intB gemm. Error: ", status);
    }

    launcher_detail::launch_gemm_kernel(gemm, stream);
}

}  // namespace morwen
