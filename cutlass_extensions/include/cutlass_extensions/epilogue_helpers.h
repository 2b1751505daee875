#pragma once

// Epilogue tags: empty types that select the fused epilogue of a GEMM
// instance. They travel as the template argument EpilogueTag from the runner
// down the dispatch to the launcher; the kernel side maps each one to its
// output operator.
namespace morwen {

struct EpilogueOpNoBias {};      // C = acc
struct EpilogueOpBias {};        // C = acc + bias
struct EpilogueOpBiasReLU {};    // C = max(acc + bias, 0)
struct EpilogueOpBiasMwGelu {};  // C = GELU(acc + bias), tanh approximation
struct EpilogueOpBiasSilu {};    // C = SiLU(acc + bias)

}  // namespace morwen
