// Faults planted in the int8 GEMM, each caught by the executor: a main loop
// without its cp.async wait or without its barrier (the shadow instructions
// drop them), and, in a copy of the kernel's CTA body, a wrong scale column,
// an A extent past the tensor and a split-k hand-off to the wrong slice.
// The unplanted copy of the body must pass, so that each fault is the only
// difference.
#include <gtest/gtest.h>

#include <string>

#include "gemm_harness.h"

namespace {

using namespace hostexec::gemm;
using cutlass::gemm::GemmShape;

using Sm80Bias = MixedGemmInstance<uint8_t, cutlass::arch::Sm80, morwen::EpilogueOpBias, GemmShape<64, 128, 64>,
                                   GemmShape<64, 32, 64>, 3>;
using Sm75Bias = MixedGemmInstance<uint8_t, cutlass::arch::Sm75, morwen::EpilogueOpBias, GemmShape<64, 128, 64>,
                                   GemmShape<64, 32, 64>, 2>;

enum class Plant { None, WrongScaleColumn, AExtentPastTensor, HandOffToWrongSlice };

/// The CTA body of GemmFpAIntB (fpA_intB_gemm.h) step by step, with one
/// fault planted on request.
template <typename Kernel, Plant kPlant>
struct PlantedGemm : Kernel {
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
        ThreadblockSwizzle threadblock_swizzle;
        cutlass::gemm::GemmCoord tile = threadblock_swizzle.get_tile_offset(params.swizzle_log_tile);
        if (params.grid_tiled_shape.m() <= tile.m() || params.grid_tiled_shape.n() <= tile.n()) return;

        int const k_begin = tile.k() * params.gemm_k_size;
        int const k_end   = std::min(params.problem_size.k(), (tile.k() + 1) * params.gemm_k_size);
        int const gemm_k_iterations = (k_end - k_begin + Mma::Shape::kK - 1) / Mma::Shape::kK;

        int const thread_idx = threadIdx.x;
        int const warp_idx   = cutlass::canonical_warp_idx_sync();
        int const lane_idx   = threadIdx.x % 32;

        // The plant: A rows up to the end of the last CTA tile, past the tensor.
        int const a_rows = kPlant == Plant::AExtentPastTensor
                               ? params.grid_tiled_shape.m() * Mma::Shape::kM
                               : params.problem_size.m();
        typename Mma::IteratorA iterator_A(params.params_A, params.ref_A.data(), {a_rows, k_end}, thread_idx,
                                           cutlass::MatrixCoord{tile.m() * Mma::Shape::kM, k_begin});
        typename Mma::IteratorB iterator_B(params.params_B, params.ref_B.data(),
                                           weight_coord(k_end, params.problem_size.n()), thread_idx,
                                           weight_coord(k_begin, tile.n() * Mma::Shape::kN));
        // The plant: the scales one access (8 columns) to the right; one
        // column off would already be a misaligned load.
        int const scale_column = tile.n() * Mma::Shape::kN + (kPlant == Plant::WrongScaleColumn ? 8 : 0);
        typename Mma::IteratorScale iterator_scale(params.params_scale, params.ref_scale.data(),
                                                   {1, params.problem_size.n()}, thread_idx,
                                                   cutlass::MatrixCoord{0, scale_column});

        typename Mma::FragmentC accumulators;
        accumulators.clear();
        Mma mma(shared_storage.main_loop, thread_idx, warp_idx, lane_idx);
        if (gemm_k_iterations > 0) mma(gemm_k_iterations, accumulators, iterator_A, iterator_B, iterator_scale);
        __syncthreads();

        EpilogueOutputOp        output_op(params.output_op);
        cutlass::MatrixCoord const tile_origin{tile.m() * Mma::Shape::kM, tile.n() * Mma::Shape::kN};
        bool const              split = params.grid_tiled_shape.k() > 1;
        int64_t const           tile_idx = int64_t(tile.m()) + int64_t(tile.n()) * params.grid_tiled_shape.m();
        cutlass::Semaphore      semaphore(split ? params.semaphore + tile_idx : params.semaphore, thread_idx);
        if (split) {
            semaphore.fetch();
            output_op.set_k_partition(tile.k(), params.grid_tiled_shape.k());
        }
        typename Epilogue::OutputTileIterator iterator_C(params.params_C, params.ref_C.data(),
                                                         params.problem_size.mn(), thread_idx, tile_origin);
        typename Epilogue::OutputTileIterator iterator_D(params.params_D, params.ref_D.data(),
                                                         params.problem_size.mn(), thread_idx, tile_origin);
        Epilogue epilogue(shared_storage.epilogue, thread_idx, warp_idx, lane_idx);
        if (split) {
            if (tile.k()) iterator_C = iterator_D;
            semaphore.wait(tile.k());
        }
        epilogue(output_op, iterator_D, accumulators, iterator_C);
        if (split) {
            // The plant: the turn goes to the slice after the next one.
            int const next = tile.k() + (kPlant == Plant::HandOffToWrongSlice ? 2 : 1);
            semaphore.release(params.grid_tiled_shape.k() == tile.k() + 1 ? 0 : next);
        }
    }
};

struct Case {
    Problem              p;
    std::vector<uint8_t> weights;
};

template <typename Instance>
Case case_for(int m, int n, int k)
{
    Case c{make_problem(m, n, k, 0, 5), {}};
    c.weights = processed_weights(c.p, Instance::kSm);
    return c;
}

template <typename Instance, Plant kPlant>
RunOutput run_planted(Case const& c, int k_slices)
{
    return run_mixed_gemm<Instance, PlantedGemm<typename Instance::GemmKernel, kPlant>>(c.p, c.weights, k_slices);
}

std::size_t mismatches(RunOutput const& r, Case const& c, Epilogue e)
{
    return count_mismatches(r.D, reference(c.p, e, r.slice_k), e, c.p.n, nullptr);
}

struct PlantedFaults : ::testing::Test {
    void TearDown() override { hostexec::shadow::planted_faults() = {}; }
};

TEST_F(PlantedFaults, TheUnplantedCopyOfTheBodyMatches)
{
    Case const c = case_for<Sm80Bias>(100, 192, 384);
    for (int slices : {1, 3}) {
        RunOutput const r = run_planted<Sm80Bias, Plant::None>(c, slices);
        ASSERT_TRUE(r.launch.ok) << r.launch.message;
        EXPECT_EQ(mismatches(r, c, Epilogue::Bias), 0u) << slices << " slices";
    }
}

TEST_F(PlantedFaults, MissingCpAsyncWaitIsAReadBeforeTheWait)
{
    // Three stages: the main loop's wait is wait_group 1 (the final one is wait_all).
    Case const c = case_for<Sm80Bias>(64, 128, 256);
    hostexec::shadow::planted_faults().skip_cp_async_wait = 1;
    RunOutput const r = run_mixed_gemm<Sm80Bias>(c.p, c.weights, 1);
    ASSERT_FALSE(r.launch.ok);
    EXPECT_NE(r.launch.message.find("cp.async read before wait"), std::string::npos) << r.launch.message;
}

TEST_F(PlantedFaults, MissingMainLoopBarrierIsAReadBeforeTheBarrier)
{
    Case const c = case_for<Sm80Bias>(64, 128, 256);
    hostexec::shadow::planted_faults().skip_barriers_in = "dq_mma_multistage.h";
    RunOutput const r = run_mixed_gemm<Sm80Bias>(c.p, c.weights, 1);
    ASSERT_FALSE(r.launch.ok);
    EXPECT_NE(r.launch.message.find("cp.async read before barrier"), std::string::npos) << r.launch.message;
}

TEST_F(PlantedFaults, MissingTuringMainLoopBarrierCorruptsTheResult)
{
    // The two-stage loop stores its register-staged tiles with plain stores:
    // nothing to track, but a warp running ahead reads a tile not yet stored.
    Case const c = case_for<Sm75Bias>(64, 128, 256);
    hostexec::shadow::planted_faults().skip_barriers_in = "dq_mma_pipelined.h";
    hostexec::LaunchOptions options;
    options.order     = hostexec::Order::LastWarpAhead;
    RunOutput const r = run_mixed_gemm<Sm75Bias>(c.p, c.weights, 1, options);
    EXPECT_TRUE(!r.launch.ok || mismatches(r, c, Epilogue::Bias) != 0) << "a missing barrier went unnoticed";
}

TEST_F(PlantedFaults, WrongScaleColumnDiffersFromTheReference)
{
    Case const      c = case_for<Sm80Bias>(64, 128, 128);
    RunOutput const r = run_planted<Sm80Bias, Plant::WrongScaleColumn>(c, 1);
    ASSERT_TRUE(r.launch.ok) << r.launch.message;
    EXPECT_GT(mismatches(r, c, Epilogue::Bias), 0u);
}

TEST_F(PlantedFaults, AExtentPastTheTensorIsAnOutOfBoundsRead)
{
    // 100 rows: the second CTA row would read rows 100 to 127.
    Case const      c = case_for<Sm80Bias>(100, 128, 128);
    RunOutput const r = run_planted<Sm80Bias, Plant::AExtentPastTensor>(c, 1);
    ASSERT_FALSE(r.launch.ok);
    EXPECT_NE(r.launch.message.find("global out of bounds"), std::string::npos) << r.launch.message;
}

TEST_F(PlantedFaults, HandOffToTheWrongSliceIsADeadlock)
{
    Case const      c = case_for<Sm80Bias>(64, 128, 384);
    RunOutput const r = run_planted<Sm80Bias, Plant::HandOffToWrongSlice>(c, 3);
    ASSERT_FALSE(r.launch.ok);
    EXPECT_NE(r.launch.message.find("deadlock"), std::string::npos) << r.launch.message;
}

}  // namespace
