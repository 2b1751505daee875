// One instance unit of the instance table (generation, CTA rows, stages)
// executed on the CPU: the main loop over a table of shapes (full tiles;
// partial m and n tiles with enough k tiles that the stage ring wraps;
// m = 5; one k tile; split-k 2 and 3), each in two thread orders; weights
// quantized by the library from normal values, bit for bit; then every
// epilogue instance of the unit once; in the int4 units the int4 GPU tests'
// cases.
// The rows come from the instance table through MW_EXECUTOR_UNIT_HEADER
// (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "gemm_harness.h"

namespace {

using namespace hostexec::gemm;

template <typename W, typename Arch, typename Epi, typename TB, typename Warp, int Stages>
using mixed_gemm_row = MixedGemmInstance<W, Arch, Epi, TB, Warp, Stages>;

template <typename Visitor>
void for_each_instance(Visitor& visitor)
{
#define MW_EXECUTOR_INSTANCE(family, ...) visitor.template visit<family##_row<__VA_ARGS__>>();
#include MW_EXECUTOR_UNIT_HEADER
#undef MW_EXECUTOR_INSTANCE
}

struct Shape {
    char const* what;
    int         m, n, k, k_slices;
    bool        bias_per_row;
};

/// The shapes for a CTA of `tm` rows and a ring of `stages` slots. n = 192
/// and 320 end in a half column tile.
std::vector<Shape> main_loop_shapes(int tm, int stages)
{
    return {
        {"full tiles", 2 * tm, 256, 128, 1, false},
        {"partial m and n tiles, the ring wraps", 2 * tm - 7, 320, 64 * (stages + 3), 1, true},
        {"m = 5", 5, 128, 128, 1, false},
        {"one k tile: a single main-loop iteration, the rest of the prologue masked", tm, 128, 64, 1, false},
        {"split-k 2", tm, 192, 384, 2, false},
        {"split-k 3", tm + 1, 128, 384, 3, true},
    };
}

hostexec::LaunchOptions order(hostexec::Order o)
{
    hostexec::LaunchOptions options;
    options.order = o;
    return options;
}

struct MainLoopShapes {
    template <typename Instance>
    void visit()
    {
        if constexpr (Instance::kEpilogue == Epilogue::Bias) {
            for (Shape const& s : main_loop_shapes(Instance::ThreadblockShape::kM, Instance::kStages)) {
                SCOPED_TRACE(s.what);
                Problem const p  = make_problem(s.m, s.n, s.k, s.bias_per_row ? s.n : 0, uint32_t(s.m * 131 + s.k),
                                                Instance::kInt4 ? 4 : 8);
                auto const    wq = processed_weights(p, Instance::kSm, Instance::kInt4);
                for (auto o : {hostexec::Order::Forward, hostexec::Order::LastWarpAhead}) {
                    EXPECT_TRUE(matches_reference<Instance>(p, wq, s.k_slices, order(o)));
                }
            }
            ++ran;
        }
    }
    int ran = 0;
};

TEST(ExecutorGemm, MainLoopOverTheShapeTable)
{
    MainLoopShapes v;
    for_each_instance(v);
    EXPECT_EQ(v.ran, 1) << "one bias instance per unit";
}

/// Weights quantized by the library from normal fp16 values, so scales of
/// no special form: only w = fp16(q s), taken before the sum, and k summed in
/// order match bit for bit (int4: where the converted pairs meet A's
/// fragments). Every column's largest weight becomes an extreme code (int4:
/// 0 or 15, int8: 0 or 255 as stored), so both ends are in the run.
struct QuantizedRandomWeights {
    template <typename Instance>
    void visit()
    {
        if constexpr (Instance::kEpilogue == Epilogue::Bias) {
            std::vector<uint8_t> weights;
            Problem const        p = quantized_random_problem(Instance::ThreadblockShape::kM + 6, 192, 256,
                                                              Instance::kSm, Instance::kInt4, 11, weights);
            int const hi = Instance::kInt4 ? 7 : 127, lo = -hi - 1;
            EXPECT_NE(std::count(p.q.begin(), p.q.end(), int8_t(lo)), 0);
            EXPECT_NE(std::count(p.q.begin(), p.q.end(), int8_t(hi)), 0);
            for (int slices : {1, 2}) {
                EXPECT_TRUE(matches_reference<Instance>(p, weights, slices, order(hostexec::Order::LastWarpAhead)));
            }
            ++ran;
        }
    }
    int ran = 0;
};

TEST(ExecutorGemm, QuantizedRandomWeightsBitEqual)
{
    QuantizedRandomWeights v;
    for_each_instance(v);
    EXPECT_EQ(v.ran, 1);
}

/// The int4 GPU tests' cases (tests/gemm_gpu/test_gemm_gpu_int4.cc) on the
/// executor, with the unit's five epilogue instances: their shapes (m and n
/// tails), bias strides 0 and n, split-k 2 where k allows, weights quantized
/// by the library to packed int4 (from normal values, where the GPU tests
/// scale uniform ones per column); and their nibble-extremes case (codes 0,
/// 15 and 8 in every column, scale 1, A all ones). Bit for bit against the
/// reference, GELU and SiLU within its tolerance.
struct Int4GpuTestCases {
    struct Dims {
        int m, n, k;
    };
    template <typename Instance>
    void visit()
    {
        if constexpr (Instance::kInt4) {
            for (Dims const d : {Dims{128, 256, 256}, Dims{33, 192, 192}, Dims{100, 320, 512}, Dims{200, 1088, 128},
                                 Dims{5, 64, 64}}) {
                std::vector<uint8_t> weights;
                Problem p = quantized_random_problem(d.m, d.n, d.k, Instance::kSm, true, uint32_t(d.m * 7 + d.n),
                                                     weights);
                for (int bias_stride : {0, d.n}) {
                    if (Instance::kEpilogue == Epilogue::NoBias && bias_stride != 0) continue;
                    p.bias_stride = bias_stride;
                    for (int slices : {1, 2}) {
                        if (slices == 2 && d.k % 128 != 0) continue;
                        EXPECT_TRUE(matches_reference<Instance>(p, weights, slices, {}));
                    }
                }
            }
            if constexpr (Instance::kEpilogue == Epilogue::NoBias) {
                Problem p = make_problem(32, 128, 128, 0, 1, 4);
                for (int l = 0; l < p.k; ++l) {
                    int8_t const code = int8_t(l % 3 == 0 ? -8 : l % 3 == 1 ? 7 : 0);
                    for (int j = 0; j < p.n; ++j) p.q[std::size_t(l) * p.n + j] = code;
                }
                std::fill(p.A.begin(), p.A.end(), half_t(1.0f));
                std::fill(p.scales.begin(), p.scales.end(), half_t(1.0f));
                RunOutput const r = run_mixed_gemm<Instance>(p, processed_weights(p, Instance::kSm, true), 1);
                EXPECT_TRUE(r.launch.ok) << r.launch.message;
                // 43 rows of -8, 43 of 7, 42 of 0.
                EXPECT_EQ(std::count(r.D.begin(), r.D.end(), half_t(-43.0f)), std::ptrdiff_t(r.D.size()));
            }
            ++ran;
        }
    }
    int ran = 0;
};

#if MW_EXECUTOR_UNIT_INT4
TEST(ExecutorGemm, Int4GpuTestCases)
{
    Int4GpuTestCases v;
    for_each_instance(v);
    EXPECT_EQ(v.ran, 5);
}
#endif

struct EveryEpilogue {
    template <typename Instance>
    void visit()
    {
        // A partial tile in m and in n, two k tiles; per-row biases for the
        // bias epilogues but the plain one.
        int const     n = 192, k = 128, m = Instance::ThreadblockShape::kM / 2 + 3;
        Problem const p = make_problem(m, n, k, Instance::kEpilogue == Epilogue::NoBias ? 0 : n, 7 + ran,
                                       Instance::kInt4 ? 4 : 8);
        EXPECT_TRUE(matches_reference<Instance>(p, processed_weights(p, Instance::kSm, Instance::kInt4), 1, {}));
        ++ran;
    }
    int ran = 0;
};

TEST(ExecutorGemm, EveryEpilogueInstanceOnce)
{
    EveryEpilogue v;
    for_each_instance(v);
    EXPECT_EQ(v.ran, 5);
}

}  // namespace
