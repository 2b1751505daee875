// The int4 main-path launcher and its device adaptor against the device
// stand-in, every configuration from the one table: the probe's runtime
// calls by shared-memory size, the launch record and every word of the
// parameter block it carries, the k-slice rounding to 32 and the split-k
// workspace rule, and every refusal with what was (not) enqueued before it.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_template.h"
#include "gemm_test_helpers.h"
#include "mw_standin.h"
#include "tests/common/int4_gemm_configs.h"

namespace {

using cutlass::half_t;
using cutlass::arch::Sm70;
using cutlass::arch::Sm75;
using cutlass::arch::Sm80;
using cutlass::gemm::GemmCoord;
using cutlass::gemm::GemmShape;
using morwen::EpilogueOpBias;
using morwen::EpilogueOpNoBias;
using mwint4::Gen;
using mwtest::fake;
using mwtest::message_of;
using Q = cutlass::uint4b_t;
using mwsi::events;

const auto kStream = reinterpret_cast<cudaStream_t>(0x5150);

struct Call {
    const half_t* A       = fake<const half_t>(0x10000000);
    const Q*      B       = fake<const Q>(0x20000000);
    const half_t* scales  = fake<const half_t>(0x30000000);
    const half_t* biases  = nullptr;
    half_t*       C       = fake<half_t>(0x40000000);
    int           m       = 1000;
    int           n       = 4096;
    int           k       = 4096;
    int           bias_stride     = 0;
    int           k_slices        = 1;
    char*         workspace       = nullptr;
    size_t        workspace_bytes = 0;
    int*          occupancy       = nullptr;
};

template <typename Arch, typename Tag, int TM, int Stages>
struct Instance {
    using Kernel = morwen::MixedGemmKernel<half_t, Q, Arch, Tag, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>, Stages>;
    using Params = typename Kernel::Params;

    static void run(const Call& c)
    {
        morwen::CutlassGemmConfig config{};
        config.k_slices = c.k_slices;
        morwen::generic_mixed_gemm_kernelLauncher<half_t, Q, Arch, Tag, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>,
                                                  Stages>(c.A, c.B, c.scales, c.biases, c.C, c.m, c.n, c.k,
                                                          c.bias_stride, config, c.workspace, c.workspace_bytes,
                                                          kStream, c.occupancy);
    }
};

// The instance of a table row with an epilogue tag.
template <typename R, typename Tag = EpilogueOpNoBias>
using RowInstance = Instance<typename R::Arch, Tag, R::config.tm, R::config.stages>;

using Sm80_32_2  = Instance<Sm80, EpilogueOpNoBias, 32, 2>;
using Sm80_32_4  = Instance<Sm80, EpilogueOpNoBias, 32, 4>;
using Sm80_64_4  = Instance<Sm80, EpilogueOpNoBias, 64, 4>;
using Sm80_128_4 = Instance<Sm80, EpilogueOpNoBias, 128, 4>;
using Sm75_32_2  = Instance<Sm75, EpilogueOpNoBias, 32, 2>;
using Sm70_32_2  = Instance<Sm70, EpilogueOpNoBias, 32, 2>;
using Sm70_64_2  = Instance<Sm70, EpilogueOpNoBias, 64, 2>;
using Sm70_128_2 = Instance<Sm70, EpilogueOpNoBias, 128, 2>;
using Sm80_bias  = Instance<Sm80, EpilogueOpBias, 32, 2>;

std::vector<int> kinds()
{
    std::vector<int> out;
    for (const mwsi_event& e : events()) {
        out.push_back(e.kind);
    }
    return out;
}

const mwsi_event* last_launch(const std::vector<mwsi_event>& ev)
{
    for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
        if (it->kind == MWSI_LAUNCH) {
            return &*it;
        }
    }
    return nullptr;
}

template <typename Params>
Params params_of(const mwsi_event& launch)
{
    Params p;
    EXPECT_EQ(launch.arg_size, sizeof(Params)) << "keep_params of the right instance";
    std::memcpy(static_cast<void*>(&p), launch.arg_bytes, sizeof(Params));
    return p;
}

template <typename I>
void keep_params()
{
    mwsi_set_first_arg_bytes(sizeof(typename I::Params));
}

// The 64-bit words of an iterator's parameter block, in order.
template <typename P>
std::vector<int64_t> words(const P& p)
{
    std::vector<int64_t> w(sizeof(P) / sizeof(int64_t));
    std::memcpy(w.data(), &p, w.size() * sizeof(int64_t));
    return w;
}

dim3 grid_of(const mwsi_event& e)
{
    return dim3(e.grid[0], e.grid[1], e.grid[2]);
}

class GemmLauncherInt4: public ::testing::Test {
protected:
    void SetUp() override
    {
        mwsi_reset();
        morwen::Logger::getLogger();
    }
};

const std::string kCheckPrefix = "[MW Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: ";
const std::string kInitPrefix  = "[MW Error][fpA_intB Runner] Failed to initialize cutlass fpA_intB gemm. Error: ";
const std::string kRunPrefix   = "[MW Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: ";

// --- probe ---------------------------------------------------------------------------

TEST_F(GemmLauncherInt4, ProbeOfEveryConfigurationBySharedMemory)
{
    mwint4::for_each_row([](auto row) {
        using R = decltype(row);
        const mwint4::Config cfg = R::config;
        SCOPED_TRACE("row " + std::to_string(R::kIndex + 1));
        mwsi_reset();
        mwsi_set_occupancy(nullptr, 3);
        int  occupancy = -7;
        Call call;
        // A probe reads no operand: null pointers, a k that the launch would
        // refuse and no workspace do not matter.
        call.A = nullptr, call.B = nullptr, call.scales = nullptr, call.C = nullptr;
        call.k = 4000, call.k_slices = 0, call.occupancy = &occupancy;
        EXPECT_EQ(message_of([&] { RowInstance<R>::run(call); }), "<no exception>");
        EXPECT_EQ(occupancy, 3);
        const auto ev = events();
        ASSERT_EQ(ev.size(), cfg.opt_in ? 2u : 1u) << "the opt-in only at 48 KiB or more";
        if (cfg.opt_in) {
            EXPECT_EQ(ev[0].kind, MWSI_FUNC_SET_ATTRIBUTE);
            EXPECT_EQ(ev[0].attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
            EXPECT_EQ(ev[0].value, cfg.smem);
            EXPECT_EQ(ev[0].func, ev[1].func);
        }
        EXPECT_EQ(ev.back().kind, MWSI_OCCUPANCY_QUERY);
        EXPECT_EQ(ev.back().shared_bytes, size_t(cfg.smem));
        EXPECT_EQ(ev.back().block[0], 128u);
    });
}

TEST_F(GemmLauncherInt4, ProbeFailures)
{
    struct Case {
        const char*                      name;
        std::function<void(const Call&)> run;
        int                              device_sm;
        const char*                      fail_function;
        int                              fail_error;
        std::vector<int>                 kinds;
        int                              occupancy;  // stored, when no exception
        const char*                      line;       // the check that throws
    };
    const int  Q_ = MWSI_OCCUPANCY_QUERY, A_ = MWSI_FUNC_SET_ATTRIBUTE;
    const Case cases[] = {
        {"82176 bytes on a 64 KiB part: 0, cleared", Sm80_128_4::run, 75, nullptr, 0, {A_}, 0, nullptr},
        {"opt-in refused as invalid value", Sm70_64_2::run, 80, "cudaFuncSetAttribute", cudaErrorInvalidValue, {A_},
         0, nullptr},
        {"opt-in fails otherwise", Sm80_64_4::run, 80, "cudaFuncSetAttribute", cudaErrorNoKernelImageForDevice, {A_},
         0, "41"},
        {"query fails", Sm75_32_2::run, 80, "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags",
         cudaErrorNoKernelImageForDevice, {Q_}, 0, "45"},
        {"query fails after the opt-in", Sm70_128_2::run, 80,
         "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", cudaErrorInvalidDeviceFunction, {A_, Q_}, 0, "45"},
    };
    const std::regex form(
        R"(\[MW\]\[ERROR\] CUDA runtime error: <unknown> cutlass_extensions/include/cutlass_extensions/compute_occupancy\.h:(\d+) \n)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mwsi_reset();
        mwsi_set_device_sm(0, c.device_sm);
        if (c.fail_function) {
            mwsi_fail_call(c.fail_function, 1, c.fail_error);
        }
        int  occupancy = -7;
        Call call;
        call.occupancy        = &occupancy;
        const std::string msg = message_of([&] { c.run(call); });
        EXPECT_EQ(kinds(), c.kinds);
        if (c.line) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(msg, m, form)) << msg;
            EXPECT_EQ(m[1].str(), c.line);
            EXPECT_EQ(occupancy, -7) << "not written";
        }
        else {
            EXPECT_EQ(msg, "<no exception>");
            EXPECT_EQ(occupancy, c.occupancy);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the tolerated error is cleared";
        }
    }
}

// --- launch record and parameter block, every configuration -------------------------------

TEST_F(GemmLauncherInt4, LaunchRecordAndParamsOfEveryConfiguration)
{
    mwint4::for_each_row([](auto row) {
        using R = decltype(row);
        using I = RowInstance<R>;
        const mwint4::Config cfg = R::config;
        const int            TM  = cfg.tm;
        SCOPED_TRACE("row " + std::to_string(R::kIndex + 1));
        mwsi_reset();
        keep_params<I>();
        Call call;  // m 1000, n 4096, k 4096, one slice, no bias, no workspace
        ASSERT_EQ(message_of([&] { I::run(call); }), "<no exception>");
        const auto ev = events();
        ASSERT_EQ(ev.size(), cfg.opt_in ? 2u : 1u) << "no memset; the opt-in only at 48 KiB or more";
        const mwsi_event& l = ev.back();
        ASSERT_EQ(l.kind, MWSI_LAUNCH);
        if (cfg.opt_in) {
            EXPECT_EQ(ev[0].kind, MWSI_FUNC_SET_ATTRIBUTE);
            EXPECT_EQ(ev[0].value, cfg.smem);
            EXPECT_EQ(ev[0].func, l.func) << "the opt-in names the launched kernel";
        }
        const std::string name = l.kernel_name;
        EXPECT_NE(name.find("11GemmFpAIntB"), std::string::npos) << name;
        EXPECT_NE(name.find("15integer_subbyteILi4ELb0EEE"), std::string::npos) << "int4 weights: " << name;
        EXPECT_EQ(name.find("ILi128ELi64EEEhNS_6layout"), std::string::npos) << "no int8 B iterator: " << name;
        EXPECT_NE(name.find(std::string(mwint4::mangled_arch(cfg.gen)) + "ELb1EEEEEvNT_6ParamsE"), std::string::npos)
            << name;
        EXPECT_NE(name.find("9GemmShapeILi" + std::to_string(TM) + "ELi128ELi64EEE"), std::string::npos) << name;
        const int grid_m = (1000 + TM - 1) / TM;
        EXPECT_EQ((std::vector<unsigned>{l.grid[0], l.grid[1], l.grid[2]}),
                  (std::vector<unsigned>{unsigned(grid_m), 32u, 1u}));
        EXPECT_EQ((std::vector<unsigned>{l.block[0], l.block[1], l.block[2]}), (std::vector<unsigned>{128, 1, 1}));
        EXPECT_EQ(l.shared_bytes, size_t(cfg.smem));
        EXPECT_EQ(l.stream, kStream);

        const auto    p     = params_of<typename I::Params>(l);
        const int64_t lda   = 4096, n = 4096, P = 2 * n;
        const bool    volta = cfg.gen == Gen::Sm70;
        const int64_t ldb   = volta ? n : 4 * 4096;
        EXPECT_EQ(p.problem_size, GemmCoord(1000, 4096, 4096));
        EXPECT_EQ(p.grid_tiled_shape, GemmCoord(grid_m, 32, 1));
        EXPECT_EQ(p.swizzle_log_tile, 0);
        EXPECT_EQ(p.gemm_k_size, 4096);
        EXPECT_EQ(p.semaphore, nullptr);
        EXPECT_EQ(p.ref_A.data(), call.A);
        EXPECT_EQ(p.ref_A.stride(0), lda);
        EXPECT_EQ(static_cast<const void*>(p.ref_B.data()), static_cast<const void*>(call.B));
        EXPECT_EQ(p.ref_B.stride(0), ldb) << "4k on Turing and Ampere, n on Volta";
        EXPECT_EQ(p.ref_scale.data(), call.scales);
        EXPECT_EQ(p.ref_scale.stride(0), 0);
        EXPECT_EQ(p.ref_C.data(), nullptr);
        EXPECT_EQ(p.ref_C.stride(0), 0);
        EXPECT_EQ(p.ref_D.data(), call.C);
        EXPECT_EQ(p.ref_D.stride(0), n);
        // Operand words: stride, inc_strided, inc_next, inc_advance (bytes but the first).
        const std::vector<int64_t> a_words =
            volta ? std::vector<int64_t>{lda, 16 * lda, 128 - (TM / 32 - 1) * 16 * lda, 128}
                  : std::vector<int64_t>{lda, 8 * lda, 128 - (TM / 16 - 1) * 8 * lda, 128};
        const std::vector<int64_t> b_words = volta ? std::vector<int64_t>{ldb, 2 * ldb, 26 * ldb, 32 * ldb}
                                                   : std::vector<int64_t>{ldb, 2 * ldb, 128 - 2 * ldb, 128};
        EXPECT_EQ(words(p.params_A), a_words);
        EXPECT_EQ(words(p.params_B), b_words);
        EXPECT_EQ(words(p.params_scale), std::vector<int64_t>(4, 0));
        // Output-tile words: stride, increment row/group/cluster, advance row/group/cluster/tile.
        const std::vector<int64_t> d_words =
            volta ? std::vector<int64_t>{P, 2 * P, -P, -P, 4 * P, 24 * P, TM * P, 16 * P}
                  : std::vector<int64_t>{P, 2 * P, P, P, 8 * P, 0, TM * P, 8 * P};
        EXPECT_EQ(words(p.params_D), d_words);
        EXPECT_EQ(words(p.params_C), std::vector<int64_t>(8, 0)) << "no bias: stride 0";
        EXPECT_EQ(p.output_op.alpha, 1.0f);
        EXPECT_EQ(p.output_op.beta, 0.0f);
        EXPECT_EQ(p.output_op.alpha_ptr, nullptr);
        EXPECT_EQ(p.output_op.beta_ptr, nullptr);
        EXPECT_EQ(p.reserved_ptr_0, nullptr);
        EXPECT_EQ(p.reserved_ptr_1, nullptr);
        EXPECT_EQ(p.reserved_ptr_2, nullptr);

        // Row tiles: ceil(m / TM) in 32 bits.
        for (int m : {32, 33, 129}) {
            mwsi_reset();
            Call rows;
            rows.m = m;
            ASSERT_EQ(message_of([&] { I::run(rows); }), "<no exception>");
            EXPECT_EQ(last_launch(events())->grid[0], unsigned((m + TM - 1) / TM)) << "m " << m;
        }
    });
}

TEST_F(GemmLauncherInt4, EpiloguesDifferOnlyInTheOutputOperator)
{
    using Plain = Instance<Sm75, EpilogueOpNoBias, 64, 2>;
    using Bias  = Instance<Sm75, morwen::EpilogueOpBiasMwGelu, 64, 2>;
    Call call;
    call.biases = fake<const half_t>(0x50000000);
    keep_params<Plain>();
    ASSERT_EQ(message_of([&] { Plain::run(call); }), "<no exception>");
    const auto a = params_of<Plain::Params>(*last_launch(events()));
    mwsi_reset();
    keep_params<Bias>();
    ASSERT_EQ(message_of([&] { Bias::run(call); }), "<no exception>");
    const auto b = params_of<Bias::Params>(*last_launch(events()));
    EXPECT_EQ(a.problem_size, b.problem_size);
    EXPECT_EQ(a.grid_tiled_shape, b.grid_tiled_shape);
    EXPECT_EQ(words(a.params_A), words(b.params_A));
    EXPECT_EQ(words(a.params_B), words(b.params_B));
    EXPECT_EQ(words(a.params_scale), words(b.params_scale));
    EXPECT_EQ(words(a.params_C), words(b.params_C));
    EXPECT_EQ(words(a.params_D), words(b.params_D));
    EXPECT_EQ(a.ref_C.data(), b.ref_C.data());
    EXPECT_EQ(a.ref_B.stride(0), b.ref_B.stride(0));
    EXPECT_EQ(a.gemm_k_size, b.gemm_k_size);
    EXPECT_EQ(a.semaphore, b.semaphore);
    EXPECT_NE(sizeof(a.output_op), sizeof(b.output_op)) << "LinearCombination vs LinearCombinationGeneric records";
}

TEST_F(GemmLauncherInt4, BiasOperandWords)
{
    // The source words follow bias_stride, not n (4096 here): a full m x n
    // bias gives the output's words, one bias row for every output row
    // (stride 0) none, and rows 8 apart the output's words for a row of 8.
    using I = Instance<Sm80, morwen::EpilogueOpBiasReLU, 64, 3>;
    const auto tile_words = [](int64_t P) {  // Ampere, TM 64, P the row pitch in bytes
        return std::vector<int64_t>{P, 2 * P, P, P, 8 * P, 0, 64 * P, 8 * P};
    };
    for (const int bias_stride : {4096, 0, 8}) {
        SCOPED_TRACE("bias_stride " + std::to_string(bias_stride));
        mwsi_reset();
        Call call;
        call.biases = fake<const half_t>(0x50000000), call.bias_stride = bias_stride;
        keep_params<I>();
        ASSERT_EQ(message_of([&] { I::run(call); }), "<no exception>");
        const auto p = params_of<I::Params>(*last_launch(events()));
        EXPECT_EQ(p.ref_C.data(), call.biases);
        EXPECT_EQ(p.ref_C.stride(0), bias_stride);
        EXPECT_EQ(words(p.params_C), tile_words(2 * int64_t(bias_stride)));
        EXPECT_EQ(words(p.params_D), tile_words(2 * 4096));
        EXPECT_EQ(p.output_op.threshold, 0.0f);
    }
}

// --- k slices and the split-k workspace -------------------------------------------------------

TEST_F(GemmLauncherInt4, KSlicesAndWorkspace)
{
    struct Case {
        const char*                      name;
        std::function<void(const Call&)> run;
        std::function<int(const mwsi_event&)> gemm_k_size;  // read from the launch's Params
        size_t                           params_size;
        std::function<void(Call&)>       set;
        std::vector<unsigned>            grid;
        int                              gemm_k;
        size_t                           zeroed;  // memset bytes; 0: no memset
    };
    char* const ws = fake<char>(0x60000000);
    const auto  v32  = [](const mwsi_event& l) { return params_of<Sm70_32_2::Params>(l).gemm_k_size; };
    const auto  v128 = [](const mwsi_event& l) { return params_of<Sm70_128_2::Params>(l).gemm_k_size; };
    const auto  a32  = [](const mwsi_event& l) { return params_of<Sm80_32_2::Params>(l).gemm_k_size; };
    const Case  cases[] = {
        // The slice is ceil(k / factor) rounded up to 32 (one 16-byte access of int4).
        {"k 104 in 3: slices of 64, two of them", Sm70_32_2::run, v32, sizeof(Sm70_32_2::Params),
         [&](Call& c) { c.k = 104, c.k_slices = 3, c.workspace = ws, c.workspace_bytes = 4096; }, {32, 32, 2}, 64,
         4096},
        {"k 64 in 4: two slices of 32", Sm70_32_2::run, v32, sizeof(Sm70_32_2::Params),
         [&](Call& c) { c.k = 64, c.k_slices = 4, c.workspace = ws, c.workspace_bytes = 4096; }, {32, 32, 2}, 32,
         4096},
        {"k 640 in 3: 224", Sm70_32_2::run, v32, sizeof(Sm70_32_2::Params),
         [&](Call& c) { c.k = 640, c.k_slices = 3, c.workspace = ws, c.workspace_bytes = 4096; }, {32, 32, 3}, 224,
         4096},
        {"k 4096 in 7, TM 32: 5120 bytes", Sm70_32_2::run, v32, sizeof(Sm70_32_2::Params),
         [&](Call& c) { c.n = 5000, c.k_slices = 7, c.workspace = ws, c.workspace_bytes = 5120; }, {32, 40, 7}, 608,
         5120},
        {"k 4096 in 7, TM 128: 1280 bytes", Sm70_128_2::run, v128, sizeof(Sm70_128_2::Params),
         [&](Call& c) { c.n = 5000, c.k_slices = 7, c.workspace = ws, c.workspace_bytes = 1280; }, {8, 40, 7}, 608,
         1280},
        {"k 200 unsplit: 224, no workspace", Sm70_32_2::run, v32, sizeof(Sm70_32_2::Params), [](Call& c) { c.k = 200; }, {32, 32, 1}, 224, 0},
        {"k 32 in 2: one slice of 32, the factor needs nothing", Sm70_32_2::run, v32, sizeof(Sm70_32_2::Params),
         [](Call& c) { c.k = 32, c.k_slices = 2; }, {32, 32, 1}, 32, 0},
        {"k 512 in 2: 48 bytes", Sm80_32_2::run, a32, sizeof(Sm80_32_2::Params),
         [&](Call& c) { c.m = 100, c.n = 304, c.k = 512, c.k_slices = 2, c.workspace = ws, c.workspace_bytes = 48; },
         {4, 3, 2}, 256, 48},
        {"k 192 in 3", Sm80_32_2::run, a32, sizeof(Sm80_32_2::Params),
         [&](Call& c) { c.k = 192, c.k_slices = 3, c.workspace = ws, c.workspace_bytes = 4096; }, {32, 32, 3}, 64,
         4096},
        {"k 0 in 2: nothing to slice, still two slices", Sm80_32_2::run, a32, sizeof(Sm80_32_2::Params),
         [&](Call& c) { c.k = 0, c.k_slices = 2, c.workspace = ws, c.workspace_bytes = 4096; }, {32, 32, 2}, 0, 4096},
        {"512 bytes suffice", Sm80_32_2::run, a32, sizeof(Sm80_32_2::Params),
         [&](Call& c) { c.m = 100, c.k_slices = 2, c.workspace = ws, c.workspace_bytes = 512; }, {4, 32, 2}, 2048,
         512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mwsi_reset();
        mwsi_set_first_arg_bytes(c.params_size);
        Call call;
        c.set(call);
        const auto r = mwtest::run_logged("WARNING", [&] { c.run(call); });
        ASSERT_EQ(r.error, "<no exception>");
        EXPECT_EQ(r.err, "") << "no fallback warning";
        const auto        ev = events();
        const mwsi_event* l  = last_launch(ev);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ((std::vector<unsigned>{l->grid[0], l->grid[1], l->grid[2]}), c.grid);
        EXPECT_EQ(c.gemm_k_size(*l), c.gemm_k);
        // (TM 128 on Volta opts in to its 65792 bytes between the two.)
        std::vector<int> enqueued;
        for (const mwsi_event& e : ev) {
            if (e.kind != MWSI_FUNC_SET_ATTRIBUTE) enqueued.push_back(e.kind);
        }
        if (c.zeroed) {
            ASSERT_EQ(enqueued, (std::vector<int>{MWSI_MEMSET, MWSI_LAUNCH}));
            EXPECT_EQ(ev[0].ptr, ws);
            EXPECT_EQ(ev[0].value, 0);
            EXPECT_EQ(ev[0].count, c.zeroed);
            EXPECT_EQ(ev[0].stream, kStream);
        }
        else {
            EXPECT_EQ(enqueued, (std::vector<int>{MWSI_LAUNCH}));
        }
    }
}

TEST_F(GemmLauncherInt4, TooLittleWorkspaceFallsBackWithAWarning)
{
    // 4 x 4 x 32 = 512 bytes needed; 511 are too few.
    Call call;
    call.m = 100, call.k_slices = 2, call.workspace = fake<char>(0x60000000), call.workspace_bytes = 511;
    keep_params<Sm80_32_2>();
    const auto r = mwtest::run_logged("WARNING", [&] { Sm80_32_2::run(call); });
    ASSERT_EQ(r.error, "<no exception>");
    EXPECT_EQ(r.err,
              "[MW][WARNING] Requested split-k but workspace size insufficient. Falling back to non-split-k "
              "implementation.\n");
    ASSERT_EQ(kinds(), (std::vector<int>{MWSI_LAUNCH}));
    const auto p = params_of<Sm80_32_2::Params>(*last_launch(events()));
    EXPECT_EQ(p.grid_tiled_shape, GemmCoord(4, 32, 1));
    EXPECT_EQ(p.gemm_k_size, 4096);
    EXPECT_EQ(p.semaphore, reinterpret_cast<int*>(call.workspace)) << "the pointer is passed on unchanged";

    mwsi_reset();
    const auto quiet = mwtest::run_logged("ERROR", [&] { Sm80_32_2::run(call); });
    EXPECT_EQ(quiet.error, "<no exception>");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(kinds(), (std::vector<int>{MWSI_LAUNCH}));
}

TEST_F(GemmLauncherInt4, InitializationStatuses)
{
    char* const ws = fake<char>(0x60000000);
    // Status 6: k split, no workspace pointer (the size alone would do).
    Call split;
    split.m = 100, split.k_slices = 2, split.workspace_bytes = 512;
    EXPECT_EQ(message_of([&] { Sm80_32_2::run(split); }), kInitPrefix + "Error Workspace Null");
    EXPECT_EQ(kinds(), std::vector<int>{}) << "nothing enqueued, no opt-in";

    // m = 0: no tiles, no workspace to clear, so a null one passes; an empty
    // grid is then the runtime's to refuse.
    mwsi_reset();
    Call empty = split;
    empty.m    = 0;
    EXPECT_EQ(message_of([&] { Sm80_32_2::run(empty); }), kRunPrefix + "Error Internal");
    EXPECT_EQ(kinds(), (std::vector<int>{MWSI_LAUNCH}));

    // Status 7 from the clearing: no opt-in after it.
    mwsi_reset();
    mwsi_fail_call("cudaMemsetAsync", 1, cudaErrorInvalidValue);
    Call large = split;
    large.workspace = ws;
    EXPECT_EQ(message_of([&] { Sm80_64_4::run(large); }), kInitPrefix + "Error Internal");
    EXPECT_EQ(kinds(), (std::vector<int>{MWSI_MEMSET}));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // Status 7 from the opt-in: the clearing is already enqueued.
    mwsi_reset();
    mwsi_fail_call("cudaFuncSetAttribute", 1, cudaErrorInvalidValue);
    EXPECT_EQ(message_of([&] { Sm80_64_4::run(large); }), kInitPrefix + "Error Internal");
    EXPECT_EQ(kinds(), (std::vector<int>{MWSI_MEMSET, MWSI_FUNC_SET_ATTRIBUTE}));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // The opt-in on every call, never cached.
    mwsi_reset();
    Call plain;
    ASSERT_EQ(message_of([&] {
                  Sm70_64_2::run(plain);
                  Sm70_64_2::run(plain);
              }),
              "<no exception>");
    EXPECT_EQ(kinds(), (std::vector<int>{MWSI_FUNC_SET_ATTRIBUTE, MWSI_LAUNCH, MWSI_FUNC_SET_ATTRIBUTE, MWSI_LAUNCH}));
    EXPECT_EQ(events()[2].value, 49408);
}

// --- refusals ------------------------------------------------------------------------------

TEST_F(GemmLauncherInt4, Refusals)
{
    struct Case {
        const char*                      name;
        std::function<void(const Call&)> run;
        std::function<void(Call&)>       set;
        std::string                      message;
        std::vector<int>                 kinds;  // what was enqueued or called before the refusal
        const char*                      fail_function = nullptr;
    };
    char* const       ws        = fake<char>(0x60000000);
    const std::string assertion = "Temp assertion: k must be multiple of threadblockK";
    const std::string invalid   = kCheckPrefix + "Error Invalid Problem";
    const std::string misaligned = kCheckPrefix + "Error Misaligned Operand";
    const std::vector<int> launched{MWSI_LAUNCH};
    const Case        cases[] = {
        // k check: Turing and Ampere, with the requested factor; Volta has none.
        {"k 4000", Sm80_32_2::run, [](Call& c) { c.k = 4000; }, assertion, {}},
        {"k 4000 on Turing", Sm75_32_2::run, [](Call& c) { c.k = 4000; }, assertion, {}},
        {"k 192 in 2", Sm80_32_2::run, [](Call& c) { c.k = 192, c.k_slices = 2; }, assertion, {}},
        // 6464 / 100 = 64, but the slice of ceil(64.64) rounded to 32 is 96:
        // slices would start inside the interleaved 64-deep tiles.
        {"k 6464 in 100", Sm80_32_2::run,
         [&](Call& c) { c.k = 6464, c.k_slices = 100, c.workspace = ws, c.workspace_bytes = 1 << 20; }, assertion, {}},
        {"k 6400 in 100 passes", Sm80_32_2::run,
         [&](Call& c) { c.k = 6400, c.k_slices = 100, c.workspace = ws, c.workspace_bytes = 1 << 20; },
         "<no exception>", {MWSI_MEMSET, MWSI_LAUNCH}},
        {"k 96 on Volta passes", Sm70_32_2::run, [](Call& c) { c.k = 96; }, "<no exception>", launched},
        {"k 100 on Volta: lda", Sm70_32_2::run, [](Call& c) { c.k = 100; }, misaligned, {}},
        // B's view has 4k rows: from k = 2^29 on they pass the int range and
        // 4k the 32-bit stride; refused before any runtime call.
        {"k 2^29", Sm80_32_2::run, [](Call& c) { c.k = 1 << 29; }, invalid, {}},
        {"k 2^29 on Turing", Sm75_32_2::run, [](Call& c) { c.k = 1 << 29; }, invalid, {}},
        {"k 2^30 - 64", Sm80_32_2::run, [](Call& c) { c.k = (1 << 30) - 64; }, invalid, {}},
        {"k 2^29 - 64 passes", Sm80_32_2::run, [](Call& c) { c.k = (1 << 29) - 64; }, "<no exception>", launched},
        {"k 2^29 on Volta passes", Sm70_32_2::run, [](Call& c) { c.k = 1 << 29; }, "<no exception>", launched},
        // sizes and factors that mean nothing: refused first, without the
        // workspace fallback's warning or any runtime call
        {"m -1", Sm80_32_2::run, [](Call& c) { c.m = -1, c.k_slices = 2; }, invalid, {}},
        {"n -8", Sm70_32_2::run, [](Call& c) { c.n = -8, c.k_slices = 2; }, invalid, {}},
        {"k -64", Sm80_32_2::run, [](Call& c) { c.k = -64; }, invalid, {}},
        {"k_slices 0", Sm80_32_2::run, [](Call& c) { c.k_slices = 0; }, invalid, {}},
        {"k_slices -3 on Volta", Sm70_32_2::run, [](Call& c) { c.k_slices = -3; }, invalid, {}},
        // grid limits before alignment
        {"n 8388480 passes", Sm80_32_2::run, [](Call& c) { c.n = 8388480; }, "<no exception>", launched},
        {"n 8388488", Sm80_32_2::run, [](Call& c) { c.n = 8388488; }, invalid, {}},
        {"n 8388488, A misaligned too", Sm80_32_2::run,
         [](Call& c) { c.n = 8388488, c.A = fake<const half_t>(0x10000002); }, invalid, {}},
        {"65536 slices", Sm70_32_2::run,
         [&](Call& c) { c.k = 65536 * 32, c.k_slices = 65536, c.workspace = ws, c.workspace_bytes = 1 << 30; },
         invalid, {}},
        // alignment: 16-byte accesses of every operand (4 bytes of Volta's B)
        {"n 4100: ldd", Sm80_32_2::run, [](Call& c) { c.n = 4100; }, misaligned, {}},
        {"n 4100 on Volta", Sm70_32_2::run, [](Call& c) { c.n = 4100; }, misaligned, {}},
        {"B 16 bytes off passes", Sm80_32_2::run, [](Call& c) { c.B = fake<const Q>(0x20000010); }, "<no exception>",
         launched},
        {"B 8 bytes off", Sm80_32_2::run, [](Call& c) { c.B = fake<const Q>(0x20000008); }, misaligned, {}},
        {"B 8 bytes off on Turing", Sm75_32_2::run, [](Call& c) { c.B = fake<const Q>(0x20000008); }, misaligned, {}},
        {"B 4 bytes off on Volta passes", Sm70_32_2::run, [](Call& c) { c.B = fake<const Q>(0x20000004); },
         "<no exception>", launched},
        {"B 2 bytes off on Volta", Sm70_32_2::run, [](Call& c) { c.B = fake<const Q>(0x20000002); }, misaligned, {}},
        {"A 8 bytes off", Sm80_32_2::run, [](Call& c) { c.A = fake<const half_t>(0x10000008); }, misaligned, {}},
        {"scales 8 bytes off", Sm70_32_2::run, [](Call& c) { c.scales = fake<const half_t>(0x30000008); },
         misaligned, {}},
        {"output 8 bytes off", Sm75_32_2::run, [](Call& c) { c.C = fake<half_t>(0x40000008); }, misaligned, {}},
        {"bias_stride 12", Sm80_bias::run,
         [](Call& c) { c.biases = fake<const half_t>(0x50000000), c.bias_stride = 12; }, misaligned, {}},
        {"bias 8 bytes off", Sm80_bias::run, [](Call& c) { c.biases = fake<const half_t>(0x50000008); }, misaligned,
         {}},
        {"null bias, bias epilogue", Sm80_bias::run, [](Call&) {}, invalid, {}},
        {"bias_stride 0 passes", Sm80_bias::run, [](Call& c) { c.biases = fake<const half_t>(0x50000000); },
         "<no exception>", launched},
        // the launch itself
        {"launch refused", Sm80_32_2::run, [](Call&) {}, kRunPrefix + "Error Internal", launched, "cudaLaunchKernel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mwsi_reset();
        if (c.fail_function) {
            mwsi_fail_call(c.fail_function, 1, cudaErrorInvalidValue);
        }
        Call call;
        c.set(call);
        cudaError_t pending = cudaErrorUnknown;
        const auto  r       = mwtest::run_logged("WARNING", [&] {
            const std::string msg = message_of([&] { c.run(call); });
            pending = cudaGetLastError();
            if (msg != "<no exception>") throw std::runtime_error(msg);
        });
        EXPECT_EQ(r.error, c.message);
        EXPECT_EQ(r.err, "") << "no fallback warning";
        EXPECT_EQ(kinds(), c.kinds);
        EXPECT_EQ(pending, cudaSuccess) << "no pending error is left";
    }
}

// --- trace -----------------------------------------------------------------------------------

TEST_F(GemmLauncherInt4, TraceAtDebugOnly)
{
    const std::string signature =
        "[MW][DEBUG] void morwen::generic_mixed_gemm_kernelLauncher(const T*, const WeightType*, const T*, const T*, "
        "T*, int, int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with T = "
        "cutlass::half_t; WeightType = cutlass::integer_subbyte<4, false>; arch = cutlass::arch::Sm80; EpilogueTag = "
        "EpilogueOpNoBias; ThreadblockShape = cutlass::gemm::GemmShape<128, 128, 64>; WarpShape = "
        "cutlass::gemm::GemmShape<128, 32, 64>; int Stages = 4; size_t = long unsigned int; cudaStream_t = "
        "CUstream_st*]";
    int  occupancy = 0;
    Call probe;
    probe.occupancy = &occupancy;
    Call launch;
    const auto debug = mwtest::run_logged("DEBUG", [&] {
        Sm80_128_4::run(probe);
        Sm80_128_4::run(launch);
    });
    EXPECT_EQ(debug.error, "<no exception>");
    EXPECT_EQ(debug.lines, (std::vector<std::string>{signature, signature}));
    const auto info = mwtest::run_logged("INFO", [&] {
        Sm80_128_4::run(probe);
        Sm80_128_4::run(launch);
    });
    EXPECT_TRUE(info.lines.empty());
}

}  // namespace
