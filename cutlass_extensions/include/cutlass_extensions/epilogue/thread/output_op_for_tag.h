#pragma once

// Epilogue tag -> CUTLASS output operator, at compile time. The launchers
// construct every operator with alpha 1 and beta 0; the bias operators use
// NoBetaScaling so that the bias (the source operand) is added unscaled and
// always read, the plain one uses Default so that with beta 0 the source is
// never read (a null bias pointer is then harmless).

#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination.h"
#include "cutlass/epilogue/thread/linear_combination_generic.h"
#include "cutlass/epilogue/thread/linear_combination_relu.h"
#include "cutlass/epilogue/thread/scale_type.h"
#include "cutlass/numeric_conversion.h"

#include "cutlass_extensions/epilogue/thread/fused_activations.h"
#include "cutlass_extensions/epilogue_helpers.h"

namespace cutlass {
namespace epilogue {
namespace thread {

template <typename ElementOutput, int ElementsPerAccess, typename ElementAccumulator, typename EpilogueTag>
struct OutputOpForTag;

template <typename ElementOutput, int ElementsPerAccess, typename ElementAccumulator>
struct OutputOpForTag<ElementOutput, ElementsPerAccess, ElementAccumulator, morwen::EpilogueOpNoBias> {
  using Op = LinearCombination<ElementOutput, ElementsPerAccess, ElementAccumulator, ElementAccumulator,
                               ScaleType::Default, FloatRoundStyle::round_to_nearest>;
};

template <typename ElementOutput, int ElementsPerAccess, typename ElementAccumulator>
struct OutputOpForTag<ElementOutput, ElementsPerAccess, ElementAccumulator, morwen::EpilogueOpBias> {
  using Op = LinearCombination<ElementOutput, ElementsPerAccess, ElementAccumulator, ElementAccumulator,
                               ScaleType::NoBetaScaling, FloatRoundStyle::round_to_nearest>;
};

template <typename ElementOutput, int ElementsPerAccess, typename ElementAccumulator>
struct OutputOpForTag<ElementOutput, ElementsPerAccess, ElementAccumulator, morwen::EpilogueOpBiasReLU> {
  using Op = LinearCombinationRelu<ElementOutput, ElementsPerAccess, ElementAccumulator, ElementAccumulator,
                                   ScaleType::NoBetaScaling, FloatRoundStyle::round_to_nearest>;
};

template <typename ElementOutput, int ElementsPerAccess, typename ElementAccumulator>
struct OutputOpForTag<ElementOutput, ElementsPerAccess, ElementAccumulator, morwen::EpilogueOpBiasMwGelu> {
  using Op = LinearCombinationGeneric<GELU_taylor_fixed, ElementOutput, ElementsPerAccess, ElementAccumulator,
                                      ElementAccumulator, ScaleType::NoBetaScaling,
                                      FloatRoundStyle::round_to_nearest, true>;
};

template <typename ElementOutput, int ElementsPerAccess, typename ElementAccumulator>
struct OutputOpForTag<ElementOutput, ElementsPerAccess, ElementAccumulator, morwen::EpilogueOpBiasSilu> {
  using Op = LinearCombinationGeneric<SiLu, ElementOutput, ElementsPerAccess, ElementAccumulator,
                                      ElementAccumulator, ScaleType::NoBetaScaling,
                                      FloatRoundStyle::round_to_nearest, true>;
};

}  // namespace thread
}  // namespace epilogue
}  // namespace cutlass
