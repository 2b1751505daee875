// One instance unit of the instance table (generation, CTA rows, stages)
// executed on the CPU: the main loop over a table of shapes (full tiles;
// partial m and n tiles with enough k tiles that the stage ring wraps;
// m = 5; split-k 2 and 3), each in two thread orders, then every epilogue
// instance of the unit once. The rows come from the instance table through
// MW_EXECUTOR_UNIT_HEADER (see CMakeLists.txt).
#include <gtest/gtest.h>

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
