// Faults planted in the residual GEMM's own code, each caught by the
// executor: the broadcast epilogue without its barriers (the shadow drops
// them), and, in a copy of the kernel's CTA body, the bias row left at the
// first column tile and a residual extent past the tensor. The unplanted
// copy of the body must pass, so that each fault is the only difference.
#include <gtest/gtest.h>

#include <string>

#include "residual_harness.h"

namespace {

using namespace hostexec::gemm;
using cutlass::gemm::GemmShape;

using Sm80AddResidual =
    ResidualInstance<uint8_t, cutlass::arch::Sm80,
                     morwen::ResidualEpilogueOp<cutlass::epilogue::thread::Identity, cutlass::plus,
                                                cutlass::epilogue::thread::Identity>,
                     GemmShape<64, 128, 64>, GemmShape<64, 32, 64>, 3>;

enum class Plant { None, BiasAtTheFirstColumnTile, ResidualExtentPastTensor };

/// The CTA body of GemmFpAIntBWithBroadcast (fpA_intB_gemm_with_broadcast.h)
/// step by step, with one fault planted on request.
template <typename Kernel, Plant kPlant>
struct PlantedResidualGemm : Kernel {
    using typename Kernel::Epilogue;
    using typename Kernel::EpilogueOutputOp;
    using typename Kernel::Mma;
    using typename Kernel::Params;
    using typename Kernel::SharedStorage;
    using typename Kernel::ThreadblockSwizzle;

    static cutlass::MatrixCoord weight_coord(int k, int n)
    {
        return {k * Kernel::kInterleave, n / Kernel::kInterleave};
    }

    void operator()(Params const& params, SharedStorage& shared_storage)
    {
        ThreadblockSwizzle       threadblock_swizzle;
        cutlass::gemm::GemmCoord tile = threadblock_swizzle.get_tile_offset(params.swizzle_log_tile);
        if (params.grid_tiled_shape.m() <= tile.m() || params.grid_tiled_shape.n() <= tile.n()) return;

        int const k_end             = std::min(params.problem_size.k(), params.gemm_k_size);
        int const gemm_k_iterations = (k_end + Mma::Shape::kK - 1) / Mma::Shape::kK;
        int const thread_idx        = threadIdx.x;
        int const warp_idx          = cutlass::canonical_warp_idx_sync();
        int const lane_idx          = threadIdx.x % 32;

        typename Mma::IteratorA iterator_A(params.params_A, params.ptr_A, {params.problem_size.m(), k_end},
                                           thread_idx, cutlass::MatrixCoord{tile.m() * Mma::Shape::kM, 0});
        typename Mma::IteratorB iterator_B(params.params_B, params.ptr_B,
                                           weight_coord(k_end, params.problem_size.n()), thread_idx,
                                           weight_coord(0, tile.n() * Mma::Shape::kN));
        typename Mma::IteratorScale iterator_scale(params.params_scale, params.ptr_scale,
                                                   {1, params.problem_size.n()}, thread_idx,
                                                   cutlass::MatrixCoord{0, tile.n() * Mma::Shape::kN});
        typename Mma::FragmentC accumulators;
        accumulators.clear();
        Mma mma(shared_storage.main_loop, thread_idx, warp_idx, lane_idx);
        if (gemm_k_iterations > 0) mma(gemm_k_iterations, accumulators, iterator_A, iterator_B, iterator_scale);
        __syncthreads();

        EpilogueOutputOp           output_op(params.output_op);
        cutlass::MatrixCoord const tile_origin{tile.m() * Mma::Shape::kM, tile.n() * Mma::Shape::kN};
        // The plant: the residual's rows up to the end of the last CTA tile.
        cutlass::MatrixCoord const residual_extent =
            kPlant == Plant::ResidualExtentPastTensor
                ? cutlass::MatrixCoord{params.grid_tiled_shape.m() * Mma::Shape::kM, params.problem_size.n()}
                : params.problem_size.mn();
        typename Epilogue::OutputTileIterator iterator_C(params.params_C, params.ptr_C, residual_extent, thread_idx,
                                                         tile_origin);
        typename Epilogue::OutputTileIterator iterator_D(params.params_D, params.ptr_D, params.problem_size.mn(),
                                                         thread_idx, tile_origin);
        typename Epilogue::TensorTileIterator iterator_T(params.params_Tensor, params.ptr_Tensor,
                                                         params.problem_size.mn(), thread_idx, tile_origin);
        // The plant: every column tile reads the bias of the first.
        auto const* ptr_Vector = params.ptr_Vector;
        if (ptr_Vector != nullptr && kPlant != Plant::BiasAtTheFirstColumnTile) ptr_Vector += tile_origin.column();

        Epilogue epilogue(shared_storage.epilogue, thread_idx, warp_idx, lane_idx);
        epilogue(output_op, ptr_Vector, iterator_D, accumulators, iterator_C, iterator_T, params.problem_size.mn(),
                 tile_origin);
    }
};

constexpr ResidualOp kAdd{Activation::Identity, Binary::Plus, Unary::Identity};

struct Case {
    ResidualProblem      p;
    std::vector<uint8_t> weights;
};

Case case_for(int m, int n, int k)
{
    Case c{make_residual_problem(m, n, k, 11), {}};
    c.weights = processed_weights(c.p.gemm, Sm80AddResidual::kSm);
    return c;
}

template <Plant kPlant>
ResidualRunOutput run_planted(Case const& c)
{
    return run_residual_gemm<Sm80AddResidual, PlantedResidualGemm<Sm80AddResidual::GemmKernel, kPlant>>(c.p,
                                                                                                      c.weights);
}

std::size_t mismatches(ResidualRunOutput const& r, Case const& c)
{
    return count_mismatches(r.D, residual_reference(c.p, kAdd), Epilogue::Bias, c.p.gemm.n, nullptr);
}

struct ResidualPlantedFaults : ::testing::Test {
    void TearDown() override { hostexec::shadow::planted_faults() = {}; }
};

TEST_F(ResidualPlantedFaults, TheUnplantedCopyOfTheBodyMatches)
{
    Case const              c = case_for(100, 256, 128);
    ResidualRunOutput const r = run_planted<Plant::None>(c);
    ASSERT_TRUE(r.launch.ok) << r.launch.message;
    EXPECT_EQ(mismatches(r, c), 0u);
}

TEST_F(ResidualPlantedFaults, MissingEpilogueBarriersCorruptTheResult)
{
    // The staging tile is written and read with plain shared accesses: a
    // warp running ahead reads accumulators another warp has not stored.
    Case const c = case_for(64, 128, 128);
    hostexec::shadow::planted_faults().skip_barriers_in = "epilogue_with_broadcast.h";
    hostexec::LaunchOptions options;
    options.order               = hostexec::Order::LastWarpAhead;
    ResidualRunOutput const r = run_residual_gemm<Sm80AddResidual>(c.p, c.weights, options);
    EXPECT_TRUE(!r.launch.ok || mismatches(r, c) != 0) << "a missing barrier went unnoticed";
}

TEST_F(ResidualPlantedFaults, BiasAtTheFirstColumnTileDiffersFromTheReference)
{
    Case const              c = case_for(64, 256, 128);
    ResidualRunOutput const r = run_planted<Plant::BiasAtTheFirstColumnTile>(c);
    ASSERT_TRUE(r.launch.ok) << r.launch.message;
    EXPECT_GT(mismatches(r, c), 0u);
}

TEST_F(ResidualPlantedFaults, ResidualExtentPastTheTensorIsAnOutOfBoundsRead)
{
    // 100 rows: the second CTA row would read residual rows 100 to 127.
    Case const              c = case_for(100, 128, 128);
    ResidualRunOutput const r = run_planted<Plant::ResidualExtentPastTensor>(c);
    ASSERT_FALSE(r.launch.ok);
    EXPECT_NE(r.launch.message.find("global out of bounds"), std::string::npos) << r.launch.message;
}

}  // namespace
