/*
 * Host-side interface for multiplying an m x k fp16 matrix A by a k x n quantized matrix B into an
 * m x n result on a CUDA stream. The free functions at the bottom are the entry points for
 * callers; the plain int8 one builds a runner on its stack and forwards its arguments to gemm.
 * Inside the runner, the epilogue wanted at run time becomes an EpilogueTag type, and
 * dispatch_to_arch serves both the occupancy probes and the launch. B must already be in the
 * biased layout from cutlass_preprocessors.h, prepared for the SM version that runs the kernel.
 * The instances header comes last because its declarations need the class template above them.
 */
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <optional>
#include <string>

#include "cutlass/numeric_types.h"

#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm_configs.h"
#include "utils/activation.h"

namespace morwen {

// fp16 activations times int8 (unsigned char, +128 biased) or packed int4
// (cutlass::integer_subbyte<4, false>, +8 biased) weights with one fp16 scale
// per output column. Built per call: it reads the current device's SM version
// and multiprocessor count, probes every candidate configuration's occupancy,
// picks one and launches it on the caller's stream.
template <typename T, typename WeightType>
class CutlassFpAIntBGemmRunner {
public:
    // Takes no device argument, so the caller must make the device that owns the buffers and the
    // stream current before constructing. The values read here describe that device alone.
    CutlassFpAIntBGemmRunner();
    // The runner's state is two ints. The matrices, workspace and stream are passed in on each
    // call and stay the caller's property.
    ~CutlassFpAIntBGemmRunner();

    // Dimensions go in the order m, n, k, with the shared dimension k last. B takes k * n bytes
    // for int8 and half that for packed int4: 4096 or 2048 bytes for k = n = 64. weight_scales
    // holds n values that undo the quantization: with a column maximum of 2.0 in int8 the scale is
    // 2 / 128 = 0.015625, so a stored byte of 192 stands for (192 - 128) * 0.015625 = 1.0.
    void gemm(const T*          A,
              const WeightType* B,
              const T*          weight_scales,
              T*                C,
              int               m,
              int               n,
              int               k,
              char*             workspace,
              size_t            workspace_bytes,
              cudaStream_t      stream);

    // The activation is a run-time enum value here, while run_gemm needs a compile-time tag, so
    // supporting another activation takes an instantiation as well as an enum value. bias_stride
    // accompanies the biases down to dispatch_to_arch.
    void gemm_bias_act(const T*          A,
                       const WeightType* B,
                       const T*          weight_scales,
                       const T*          biases,
                       T*                C,
                       int               m,
                       int               n,
                       int               k,
                       int               bias_stride,
                       ActivationType    activation,
                       char*             workspace,
                       size_t            workspace_bytes,
                       cudaStream_t      stream);

    // The stages run in a fixed order, which changes the result. With A x B + bias = -3,
    // activation identity, residual 5 and unary_op relu, plus gives relu(2) = 2 and multiply gives
    // relu(-15) = 0. bias and residual share a pointer type, so the compiler cannot catch a swap,
    // although one holds n values and the other m x n. The three strings follow the dimensions
    // here but precede them in the free function.
    void gemm_bias_act_residual(const T*           A,
                                const WeightType*  B,
                                const T*           weight_scales,
                                const T*           bias,
                                const T*           residual,
                                T*                 C,
                                int                m,
                                int                n,
                                int                k,
                                const std::string& activation,
                                const std::string& binary_op,
                                const std::string& unary_op,
                                char*              workspace,
                                size_t             workspace_bytes,
                                cudaStream_t       stream);

    // Shared path for epilogues that need at most a bias. It has no residual parameter, so a
    // residual epilogue cannot be served through this signature.
    template <typename EpilogueTag>
    void run_gemm(const T*          A,
                  const WeightType* B,
                  const T*          weight_scales,
                  const T*          biases,
                  T*                C,
                  int               m,
                  int               n,
                  int               k,
                  int               bias_stride,
                  char*             workspace,
                  size_t            workspace_bytes,
                  cudaStream_t      stream);

    // occupancy non-null: probe gemm_config's kernel; null: launch it.
    template <typename EpilogueTag>
    void dispatch_to_arch(const T*          A,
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
                          int*              occupancy);

private:
    // Both values belong to the device that was current at construction. Occupancy in CUDA is
    // counted per multiprocessor, so sm_count_ is what turns it into a device-wide figure: 2
    // blocks on each of 100 multiprocessors make 200 running at once.
    int sm_version_;
    int sm_count_;
};

// Plain GEMM, int8 weights.
void gemm_fp16_int(const cutlass::half_t* A,
                   const unsigned char*   B,
                   const cutlass::half_t* weight_scales,
                   cutlass::half_t*       C,
                   int                    m,
                   int                    n,
                   int                    k,
                   char*                  workspace,
                   size_t                 workspace_bytes,
                   cudaStream_t           stream);

// activation: "identity", "relu", "silu" or "gelu" with biases; empty runs the
// plain GEMM without biases and adds the biases alone with them.
template <typename WeightType>
void gemm_fp16_int_bias_act(const cutlass::half_t*     A,
                            const WeightType*          B,
                            const cutlass::half_t*     weight_scales,
                            const cutlass::half_t*     biases,
                            cutlass::half_t*           C,
                            std::optional<std::string> activation,
                            int                        m,
                            int                        n,
                            int                        k,
                            int                        bias_stride,
                            char*                      workspace,
                            size_t                     workspace_bytes,
                            cudaStream_t               stream);

// C = unary_op(binary_op(activation(A x B + bias), residual)); bias holds n
// values, residual is m x n. activation "identity" or "silu", binary_op
// "plus" or "multiply", unary_op "identity" or "relu".
template <typename WeightType>
void gemm_fp16_int_bias_act_residual(const cutlass::half_t* A,
                                     const WeightType*      B,
                                     const cutlass::half_t* weight_scales,
                                     const cutlass::half_t* bias,
                                     const cutlass::half_t* residual,
                                     cutlass::half_t*       C,
                                     const std::string&     activation,
                                     const std::string&     binary_op,
                                     const std::string&     unary_op,
                                     int                    m,
                                     int                    n,
                                     int                    k,
                                     char*                  workspace,
                                     size_t                 workspace_bytes,
                                     cudaStream_t           stream);

}  // namespace morwen

// The runner's instantiations, defined in the dispatch units.
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_runner_instances.h"
