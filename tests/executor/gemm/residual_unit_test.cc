// Residual instance units of the instance table executed on the CPU, several
// units per binary: each main-loop configuration (generation, CTA rows,
// stages) over a table of shapes (full tiles; partial m and n tiles with the
// stage ring wrapping; m = 5) in two thread orders, then every output
// operation of every configuration once, with a null bias or residual among
// them; in the int4 groups the int4 residual GPU test's exact case. The
// rows come from the instance table through
// MW_EXECUTOR_GROUP_HEADER, which includes the units' row headers (see
// CMakeLists.txt).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gemm_cases.h"
#include "residual_harness.h"

namespace {

using namespace hostexec::gemm;

template <typename W, typename Arch, typename Op, typename TB, typename Warp, int Stages>
using residual_row = ResidualInstance<W, Arch, Op, TB, Warp, Stages>;

template <typename Visitor>
void for_each_instance(Visitor& visitor)
{
#define MW_EXECUTOR_INSTANCE(family, ...) visitor.template visit<family##_row<__VA_ARGS__>>();
#include MW_EXECUTOR_GROUP_HEADER
#undef MW_EXECUTOR_INSTANCE
}

constexpr int kUnits = MW_EXECUTOR_GROUP_UNITS;

/// The configuration's representative: exact, both inputs enter the sum.
constexpr ResidualOp kMainLoopOp{Activation::Identity, Binary::Plus, Unary::Identity};

struct Shape {
    char const* what;
    int         m, n, k;
};

/// The shapes for a CTA of `tm` rows and a ring of `stages` slots. n = 320
/// ends in a half column tile.
std::vector<Shape> main_loop_shapes(int tm, int stages)
{
    return {
        {"full tiles", 2 * tm, 256, 128},
        {"partial m and n tiles, the ring wraps", 2 * tm - 7, 320, 64 * (stages + 3)},
        {"m = 5", 5, 128, 128},
        {"k = 0: no k tile, D from the bias and the residual alone", tm + 3, 128, 0},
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
        if constexpr (Instance::kOp == kMainLoopOp) {
            for (Shape const& s : main_loop_shapes(Instance::ThreadblockShape::kM, Instance::kStages)) {
                SCOPED_TRACE(s.what);
                ResidualProblem const p =
                    make_residual_problem(s.m, s.n, s.k, uint32_t(s.m * 131 + s.k), Instance::kInt4 ? 4 : 8);
                auto const wq = processed_weights(p.gemm, Instance::kSm, Instance::kInt4);
                for (auto o : {hostexec::Order::Forward, hostexec::Order::LastWarpAhead}) {
                    EXPECT_TRUE(matches_residual_reference<Instance>(p, wq, order(o)));
                }
            }
            ++ran;
        }
    }
    int ran = 0;
};

TEST(ExecutorResidual, MainLoopOverTheShapeTable)
{
    MainLoopShapes v;
    for_each_instance(v);
    EXPECT_EQ(v.ran, kUnits) << "one representative output operation per configuration";
}

struct EveryOutputOperation {
    template <typename Instance>
    void visit()
    {
        // A partial tile in m and in n, two k tiles. A quarter of the runs
        // have a null bias, another quarter a null residual, the choice
        // rotating with the configuration so that it falls on other output
        // operations in each.
        int const             n = 192, k = 128, m = Instance::ThreadblockShape::kM / 2 + 3;
        int const             turn = (ran + ran / 8) % 4;
        ResidualProblem const p = make_residual_problem(m, n, k, 7 + ran, Instance::kInt4 ? 4 : 8, turn == 1,
                                                        turn == 3);
        if constexpr (Instance::kInt4) {
            // Both extreme nibbles among the weights: -8 and 7, stored as 0
            // and 15 after the preprocessing's bias of 8.
            int lowest = 0, highest = 0;
            for (int8_t q : p.gemm.q) lowest += q == -8, highest += q == 7;
            EXPECT_TRUE(lowest > 0 && highest > 0);
        }
        EXPECT_TRUE(matches_residual_reference<Instance>(p, processed_weights(p.gemm, Instance::kSm, Instance::kInt4)));
        ++ran;
    }
    int ran = 0;
};

TEST(ExecutorResidual, EveryOutputOperationOnce)
{
    EveryOutputOperation v;
    for_each_instance(v);
    EXPECT_EQ(v.ran, 8 * kUnits);
}

/// The int4 residual GPU test's exact case (gemm_cases.h) with the four
/// output operations of the identity activation, bit for bit (±0 alike)
/// against the case's own exact output: the nibble extremes in every
/// column, no two columns alike, scales 2^0 to 2^-4 over the columns.
struct ExactGpuCase {
    template <typename Instance>
    void visit()
    {
        if constexpr (Instance::kInt4 && Instance::kOp.act == Activation::Identity) {
            gemm_cases::ResidualCase const c = gemm_cases::int4_residual_exact_case();
            ResidualProblem                p;
            p.gemm.m = c.m, p.gemm.n = c.n, p.gemm.k = c.k;
            p.gemm.q.assign(c.q.begin(), c.q.end());
            p.gemm.scales = c.scales, p.gemm.A = c.A, p.gemm.bias = c.bias;
            p.residual    = c.residual;
            bool const                multiply = Instance::kOp.bin == Binary::Multiplies;
            std::vector<half_t> const want =
                gemm_cases::int4_residual_exact_output(c, multiply, Instance::kOp.un == Unary::Relu);
            ResidualRunOutput const r = run_residual_gemm<Instance>(p, processed_weights(p.gemm, Instance::kSm, true));
            EXPECT_TRUE(r.launch.ok) << Instance::name() << ": " << r.launch.message;
            std::string first;
            EXPECT_EQ(count_mismatches(r.D, want, Epilogue::Bias, c.n, &first), 0u) << Instance::name() << first;
            ++ran;
        }
    }
    int ran = 0;
};

#if MW_EXECUTOR_GROUP_INT4
TEST(ExecutorResidual, Int4GpuTestExactCase)
{
    ASSERT_TRUE(gemm_cases::int4_residual_columns_differ(gemm_cases::int4_residual_exact_case()));
    ExactGpuCase v;
    for_each_instance(v);
    EXPECT_EQ(v.ran, 4 * kUnits);
}
#endif

}  // namespace
