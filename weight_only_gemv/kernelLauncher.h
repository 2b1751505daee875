// Entry point of the small-batch weight-only GEMV: one to four fp16 input
// rows times int8 or packed int4 weights in the processed layout.
#pragma once

#include <cuda_runtime_api.h>

#include "weight_only_gemv/common.h"

namespace varnel {
namespace kernels {

// Selects the kernel for the record's scale mode, weight kind, row count
// (and, group-wise, group size, zero points, bias) and enqueues it on
// `stream`. Refusals are std::runtime_error with a bare message, thrown
// before anything is enqueued; a launch the runtime refuses is reported the
// same way with the runtime's error text.
void weight_only_batched_gemv_launcher(const WeightOnlyParams& params, cudaStream_t stream);

// Checks shared by every configuration, called by each `run` before it
// launches: the four required pointers (16-byte aligned where the kernel
// reads whole vectors), n a positive multiple of the block's column
// coverage, k a positive multiple of the 64-row tile and, group-wise, of the
// group size (group_size 0 for per-channel scales).
void check_gemv_problem(const WeightOnlyParams& params, int coverage, int group_size);

// Throws the runtime's error text when a launch was refused.
void check_gemv_launch(cudaError_t result);

}  // namespace kernels
}  // namespace varnel
