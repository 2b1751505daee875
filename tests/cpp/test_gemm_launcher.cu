// The int8 main-path launcher and its device adaptor against the device
// stand-in: the probe's runtime calls, the launch record and the parameter
// block it carries, the split-k workspace rule, and every refusal with what
// was (not) enqueued before it.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "gemm_test_helpers.h"
#include "mw_standin.h"

namespace {

using cutlass::half_t;
using cutlass::arch::Sm70;
using cutlass::arch::Sm75;
using cutlass::arch::Sm80;
using cutlass::gemm::GemmShape;
using mwtest::fake;
using mwtest::message_of;
using morwen::EpilogueOpBias;
using morwen::EpilogueOpBiasReLU;
using morwen::EpilogueOpNoBias;

const auto kStream = reinterpret_cast<cudaStream_t>(0x5150);

// The operands of one call; fake, suitably aligned device addresses.
struct Call {
    const half_t*  A       = fake<const half_t>(0x10000000);
    const uint8_t* B       = fake<const uint8_t>(0x20000000);
    const half_t*  scales  = fake<const half_t>(0x30000000);
    const half_t*  biases  = nullptr;
    half_t*        C       = fake<half_t>(0x40000000);
    int            m       = 1000;
    int            n       = 4096;
    int            k       = 4096;
    int            bias_stride = 0;
    int            k_slices    = 1;
    char*          workspace   = nullptr;
    size_t         workspace_bytes = 0;
    int*           occupancy       = nullptr;
};

template <typename Arch, typename Tag, int TM, int Stages>
struct Instance {
    using Kernel = typename cutlass::gemm::kernel::DefaultGemmFpAIntB<Arch, Tag, GemmShape<TM, 128, 64>,
                                                                      GemmShape<TM, 32, 64>, Stages>::GemmKernel;
    using Params = typename Kernel::Params;
    static constexpr int kSmem = static_cast<int>(sizeof(typename Kernel::SharedStorage));

    static void run(const Call& c)
    {
        morwen::CutlassGemmConfig config{};
        config.k_slices = c.k_slices;
        morwen::generic_mixed_gemm_kernelLauncher<half_t, uint8_t, Arch, Tag, GemmShape<TM, 128, 64>,
                                                  GemmShape<TM, 32, 64>, Stages>(
            c.A, c.B, c.scales, c.biases, c.C, c.m, c.n, c.k, c.bias_stride, config, c.workspace, c.workspace_bytes,
            kStream, c.occupancy);
    }
};

using Sm80_32_2  = Instance<Sm80, EpilogueOpNoBias, 32, 2>;
using Sm80_32_4  = Instance<Sm80, EpilogueOpNoBias, 32, 4>;
using Sm80_128_4 = Instance<Sm80, EpilogueOpNoBias, 128, 4>;
using Sm70_32_2  = Instance<Sm70, EpilogueOpNoBias, 32, 2>;
using Sm70_64_2  = Instance<Sm70, EpilogueOpNoBias, 64, 2>;
using Sm75_32_2  = Instance<Sm75, EpilogueOpNoBias, 32, 2>;
using Sm80_bias  = Instance<Sm80, EpilogueOpBias, 32, 2>;

using mwsi::events;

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

// Launch records keep exactly the parameter block of instance I.
template <typename I>
void keep_params()
{
    mwsi_set_first_arg_bytes(sizeof(typename I::Params));
}

class GemmLauncher: public ::testing::Test {
protected:
    void SetUp() override
    {
        mwsi_reset();
        morwen::Logger::getLogger();
        keep_params<Sm80_32_2>();
    }
};

const std::string kCheckPrefix = "[MW Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: ";
const std::string kInitPrefix  = "[MW Error][fpA_intB Runner] Failed to initialize cutlass fpA_intB gemm. Error: ";
const std::string kRunPrefix   = "[MW Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: ";

// --- probe ---------------------------------------------------------------------------

TEST_F(GemmLauncher, SharedMemorySizesFollowTheTypes)
{
    EXPECT_EQ(Sm80_32_2::kSmem, 24832);
    EXPECT_EQ(Sm80_32_4::kSmem, 49408);
    EXPECT_EQ(Sm80_128_4::kSmem, 98560);
    EXPECT_EQ(Sm70_32_2::kSmem, 41216);
    EXPECT_EQ(Sm70_64_2::kSmem, 49408);
    EXPECT_EQ(Sm75_32_2::kSmem, 24832);
}

TEST_F(GemmLauncher, ProbePaths)
{
    struct Case {
        const char*                         name;
        std::function<void(const Call&)>    run;
        int                                 smem;
        int                                 device_sm;
        const char*                         fail_function;  // nullptr: nothing fails
        int                                 fail_error;
        std::vector<int>                    kinds;          // events in order
        int                                 occupancy;      // stored, when no exception
        const char*                         line;           // "41" / "45": the check that throws
    };
    const int Q = MWSI_OCCUPANCY_QUERY, A = MWSI_FUNC_SET_ATTRIBUTE;
    const Case cases[] = {
        {"below 48 KiB: the query alone", Sm80_32_2::run, 24832, 80, nullptr, 0, {Q}, 3, nullptr},
        {"41216 bytes: no opt-in", Sm70_32_2::run, 41216, 80, nullptr, 0, {Q}, 3, nullptr},
        {"49408 bytes: opt-in, then query", Sm80_32_4::run, 49408, 80, nullptr, 0, {A, Q}, 3, nullptr},
        {"not grantable: 0, cleared", Sm80_128_4::run, 98560, 75, nullptr, 0, {A}, 0, nullptr},
        {"opt-in refused as invalid value: 0", Sm70_64_2::run, 49408, 80, "cudaFuncSetAttribute",
         cudaErrorInvalidValue, {A}, 0, nullptr},
        {"opt-in fails otherwise", Sm70_64_2::run, 49408, 80, "cudaFuncSetAttribute", cudaErrorNoKernelImageForDevice,
         {A}, 0, "41"},
        {"query fails", Sm80_32_2::run, 24832, 80, "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags",
         cudaErrorNoKernelImageForDevice, {Q}, 0, "45"},
        {"query fails after the opt-in", Sm80_32_4::run, 49408, 80,
         "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", cudaErrorInvalidDeviceFunction, {A, Q}, 0, "45"},
    };
    const std::regex form(
        R"(\[MW\]\[ERROR\] CUDA runtime error: <unknown> cutlass_extensions/include/cutlass_extensions/compute_occupancy\.h:(\d+) \n)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mwsi_reset();
        mwsi_set_device_sm(0, c.device_sm);
        mwsi_set_occupancy(nullptr, 3);
        if (c.fail_function) {
            mwsi_fail_call(c.fail_function, 1, c.fail_error);
        }
        int  occupancy = -7;
        Call call;
        // Probe mode reads none of the operands: null pointers, k = 100 and
        // no workspace do not matter.
        call.A = nullptr, call.B = nullptr, call.scales = nullptr, call.C = nullptr;
        call.k         = 100;
        call.occupancy = &occupancy;
        const std::string msg = message_of([&] { c.run(call); });
        EXPECT_EQ(kinds(), c.kinds);
        for (const mwsi_event& e : events()) {
            if (e.kind == A) {
                EXPECT_EQ(e.attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
                EXPECT_EQ(e.value, c.smem);
            }
            if (e.kind == Q) {
                EXPECT_EQ(e.block[0], 128u);
                EXPECT_EQ(e.shared_bytes, static_cast<size_t>(c.smem));
            }
        }
        if (c.line) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(msg, m, form)) << msg;
            EXPECT_EQ(m[1].str(), c.line);
            EXPECT_EQ(occupancy, -7);
        }
        else {
            EXPECT_EQ(msg, "<no exception>");
            EXPECT_EQ(occupancy, c.occupancy);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the tolerated error is cleared";
        }
    }
}

// --- launch record and parameter block ---------------------------------------------------

TEST_F(GemmLauncher, LaunchRecordAndParams)
{
    Call call;  // m 1000, n 4096, k 4096, one slice, no workspace
    ASSERT_EQ(message_of([&] { Sm80_32_2::run(call); }), "<no exception>");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u) << "no memset, no attribute call below 48 KiB";
    const mwsi_event& l = ev[0];
    ASSERT_EQ(l.kind, MWSI_LAUNCH);
    // The device name of the instance's own kernel (as registered, mangled).
    const std::string name = l.kernel_name;
    EXPECT_EQ(name.rfind("_ZN7cutlass6KernelINS_4gemm6kernel11GemmFpAIntBINS1_11threadblock15DqMmaMultistageINS1_"
                         "9GemmShapeILi32ELi128ELi64EEE",
                         0),
              0u)
        << name;
    EXPECT_NE(name.find("LinearCombinationISD_Li8EffLNS2G_9ScaleType4KindE0E"), std::string::npos) << name;
    EXPECT_NE(name.find("4Sm80ELb1EEEEEvNT_6ParamsE"), std::string::npos) << name;
    EXPECT_EQ((std::vector<unsigned>{l.grid[0], l.grid[1], l.grid[2]}), (std::vector<unsigned>{32, 32, 1}));
    EXPECT_EQ((std::vector<unsigned>{l.block[0], l.block[1], l.block[2]}), (std::vector<unsigned>{128, 1, 1}));
    EXPECT_EQ(l.shared_bytes, 24832u);
    EXPECT_EQ(l.stream, kStream);
    EXPECT_EQ(l.result, cudaSuccess);

    const auto p = params_of<Sm80_32_2::Params>(l);
    EXPECT_EQ(p.problem_size, cutlass::gemm::GemmCoord(1000, 4096, 4096));
    EXPECT_EQ(p.grid_tiled_shape, cutlass::gemm::GemmCoord(32, 32, 1));
    EXPECT_EQ(p.swizzle_log_tile, 0);
    EXPECT_EQ(p.gemm_k_size, 4096);
    EXPECT_EQ(p.semaphore, nullptr);
    EXPECT_EQ(p.ref_A.data(), call.A);
    EXPECT_EQ(p.ref_A.stride(0), 4096);
    EXPECT_EQ(p.ref_B.data(), call.B);
    EXPECT_EQ(p.ref_B.stride(0), 2 * 4096) << "interleaved columns of 2k bytes";
    EXPECT_EQ(p.ref_scale.data(), call.scales);
    EXPECT_EQ(p.ref_scale.stride(0), 0);
    EXPECT_EQ(p.ref_C.data(), nullptr);
    EXPECT_EQ(p.ref_C.stride(0), 0);
    EXPECT_EQ(p.ref_D.data(), call.C);
    EXPECT_EQ(p.ref_D.stride(0), 4096);
    EXPECT_EQ(p.output_op.alpha, 1.0f);
    EXPECT_EQ(p.output_op.beta, 0.0f);
    EXPECT_EQ(p.reserved_ptr_0, nullptr);
}

TEST_F(GemmLauncher, VoltaLeadingDimensionAndBiasOperand)
{
    Call call;
    call.biases      = fake<const half_t>(0x50000000);
    call.bias_stride = 0;
    keep_params<Instance<Sm70, EpilogueOpBiasReLU, 32, 2>>();
    ASSERT_EQ(message_of([&] { Instance<Sm70, EpilogueOpBiasReLU, 32, 2>::run(call); }), "<no exception>");
    const auto p = params_of<Instance<Sm70, EpilogueOpBiasReLU, 32, 2>::Params>(*last_launch(events()));
    EXPECT_EQ(p.ref_B.stride(0), 4096) << "row-major k x n";
    EXPECT_EQ(p.ref_C.data(), call.biases);
    EXPECT_EQ(p.ref_C.stride(0), 0);
    EXPECT_EQ(p.output_op.threshold, 0.0f);
}

// --- split-k --------------------------------------------------------------------------------

TEST_F(GemmLauncher, SplitKSlicesAndWorkspace)
{
    struct Case {
        const char*                      name;
        std::function<void(const Call&)> run;
        std::function<void(Call&)>       set;
        cutlass::gemm::GemmCoord         grid;
        int                              gemm_k_size;
        size_t                           zeroed;  // memset bytes; 0: no memset
        bool                             ampere = false;
    };
    char* const ws = fake<char>(0x60000000);
    const Case cases[] = {
        {"batch 3 (Volta: no k check)", Sm70_32_2::run,
         [&](Call& c) { c.k_slices = 3, c.workspace = ws, c.workspace_bytes = 4096; }, {32, 32, 3}, 1376, 4096},
        {"batch 1: no workspace", Sm70_32_2::run, [](Call& c) { c.k_slices = 1; }, {32, 32, 1}, 4096, 0},
        {"k 64 in 7: four slices of 16", Sm70_32_2::run,
         [&](Call& c) { c.m = 100, c.n = 256, c.k = 64, c.k_slices = 7, c.workspace = ws, c.workspace_bytes = 32; },
         {4, 2, 4}, 16, 32},
        {"k 16 in 2: one slice, nothing needed", Sm70_32_2::run,
         [](Call& c) { c.m = 100, c.n = 256, c.k = 16, c.k_slices = 2; }, {4, 2, 1}, 16, 0},
        {"k 104: slice 112", Sm70_32_2::run, [](Call& c) { c.k = 104; }, {32, 32, 1}, 112, 0},
        {"k 0 in 3: three slices of nothing", Sm70_32_2::run,
         [&](Call& c) { c.k = 0, c.k_slices = 3, c.workspace = ws, c.workspace_bytes = 4096; }, {32, 32, 3}, 0,
         4096},
        {"512 bytes suffice", Sm80_32_2::run,
         [&](Call& c) { c.m = 100, c.k_slices = 2, c.workspace = ws, c.workspace_bytes = 512; }, {4, 32, 2}, 2048,
         512, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mwsi_reset();
        c.ampere ? keep_params<Sm80_32_2>() : keep_params<Sm70_32_2>();
        Call call;
        c.set(call);
        const auto r = mwtest::run_logged("WARNING", [&] { c.run(call); });
        ASSERT_EQ(r.error, "<no exception>");
        EXPECT_EQ(r.err, "") << "no fallback warning";
        const auto ev = events();
        const mwsi_event* l = last_launch(ev);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ((std::vector<unsigned>{l->grid[0], l->grid[1], l->grid[2]}),
                  (std::vector<unsigned>{unsigned(c.grid.m()), unsigned(c.grid.n()), unsigned(c.grid.k())}));
        // Volta and Ampere kernels have the same Params layout up to the
        // iterator blocks; read each with its own type.
        int  gemm_k_size = -1;
        int* semaphore   = fake<int>(1);
        if (c.ampere) {
            const auto p = params_of<Sm80_32_2::Params>(*l);
            gemm_k_size = p.gemm_k_size, semaphore = p.semaphore;
        }
        else {
            const auto p = params_of<Sm70_32_2::Params>(*l);
            gemm_k_size = p.gemm_k_size, semaphore = p.semaphore;
        }
        EXPECT_EQ(gemm_k_size, c.gemm_k_size);
        if (c.zeroed) {
            ASSERT_EQ(ev.size(), 2u);
            EXPECT_EQ(ev[0].kind, MWSI_MEMSET);
            EXPECT_EQ(ev[0].ptr, ws);
            EXPECT_EQ(ev[0].value, 0);
            EXPECT_EQ(ev[0].count, c.zeroed);
            EXPECT_EQ(ev[0].stream, kStream);
            EXPECT_EQ(semaphore, reinterpret_cast<int*>(ws));
        }
        else {
            EXPECT_EQ(ev.size(), 1u);
            EXPECT_EQ(semaphore, nullptr);
        }
    }
}

TEST_F(GemmLauncher, TooLittleWorkspaceFallsBackWithAWarning)
{
    // 4 x 4 x 32 = 512 bytes needed; 511 are too few.
    Call call;
    call.m = 100, call.k_slices = 2, call.workspace = fake<char>(0x60000000), call.workspace_bytes = 511;
    const auto r = mwtest::run_logged("WARNING", [&] { Sm80_32_2::run(call); });
    ASSERT_EQ(r.error, "<no exception>");
    EXPECT_EQ(r.err,
              "[MW][WARNING] Requested split-k but workspace size insufficient. Falling back to non-split-k "
              "implementation.\n");
    ASSERT_EQ(kinds(), (std::vector<int>{MWSI_LAUNCH}));
    const auto p = params_of<Sm80_32_2::Params>(*last_launch(events()));
    EXPECT_EQ(p.grid_tiled_shape, cutlass::gemm::GemmCoord(4, 32, 1));
    EXPECT_EQ(p.gemm_k_size, 4096);
    EXPECT_EQ(p.semaphore, reinterpret_cast<int*>(call.workspace)) << "the pointer is passed on unchanged";

    // Above WARNING the text is neither built nor printed; the fallback stays.
    mwsi_reset();
    const auto quiet = mwtest::run_logged("ERROR", [&] { Sm80_32_2::run(call); });
    EXPECT_EQ(quiet.error, "<no exception>");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(kinds(), (std::vector<int>{MWSI_LAUNCH}));
}

TEST_F(GemmLauncher, WorkspaceSizeInSixtyFourBits)
{
    // 2^31 - 1 rows: 67108864 tiles of 32 rows times 65535 of 128 columns;
    // four bytes each, far past 32 bits.
    const size_t need = size_t(4) * 67108864 * 65535;
    keep_params<Sm70_32_2>();
    Call call;
    call.m = 2147483647, call.n = 8388480, call.k = 64, call.k_slices = 2;
    call.workspace       = fake<char>(0x60000000);
    call.workspace_bytes = size_t(1) << 40;  // not enough: a 32-bit product would have wrapped below it
    const auto r = mwtest::run_logged("WARNING", [&] { Sm70_32_2::run(call); });
    EXPECT_EQ(r.error, "<no exception>");
    EXPECT_NE(r.err.find("Requested split-k"), std::string::npos);
    ASSERT_EQ(kinds(), (std::vector<int>{MWSI_LAUNCH}));
    EXPECT_EQ(last_launch(events())->grid[0], 67108864u);

    mwsi_reset();
    call.workspace_bytes = need;
    EXPECT_EQ(message_of([&] { Sm70_32_2::run(call); }), "<no exception>");
    ASSERT_EQ(kinds(), (std::vector<int>{MWSI_MEMSET, MWSI_LAUNCH}));
    EXPECT_EQ(events()[0].count, need);
}

// --- refusals -------------------------------------------------------------------------------

TEST_F(GemmLauncher, Refusals)
{
    struct Case {
        const char*                      name;
        std::function<void(const Call&)> run;
        std::function<void(Call&)>       set;
        std::string                      message;
        std::vector<int>                 kinds;  // what was enqueued or called before the refusal
        const char*                      fail_function = nullptr;
    };
    char* const ws = fake<char>(0x60000000);
    const std::string assertion = "Temp assertion: k must be multiple of threadblockK";
    const Case cases[] = {
        // k check: Turing and Ampere only, with the requested factor.
        {"k 96", Sm80_32_2::run, [](Call& c) { c.k = 96; }, assertion, {}},
        {"k 96 on Turing", Sm75_32_2::run, [](Call& c) { c.k = 96; }, assertion, {}},
        {"k 96 before the fallback", Sm80_32_2::run, [](Call& c) { c.k = 96, c.k_slices = 2; }, assertion, {}},
        {"k 192 in 2", Sm80_32_2::run, [](Call& c) { c.k = 192, c.k_slices = 2; }, assertion, {}},
        {"k 6464 in 100: slices off the 64-deep tiles", Sm80_32_2::run,
         [&](Call& c) { c.k = 6464, c.k_slices = 100, c.workspace = ws, c.workspace_bytes = 1 << 20; }, assertion,
         {}},
        {"k 256 in 2 passes", Sm80_32_2::run,
         [&](Call& c) { c.k = 256, c.k_slices = 2, c.workspace = ws, c.workspace_bytes = 1 << 20; }, "<no exception>",
         {MWSI_MEMSET, MWSI_LAUNCH}},
        {"k 96 on Volta passes", Sm70_32_2::run, [](Call& c) { c.k = 96; }, "<no exception>", {MWSI_LAUNCH}},
        // grid limits, checked before alignment
        {"n 8388480 passes", Sm80_32_2::run, [](Call& c) { c.n = 8388480; }, "<no exception>", {MWSI_LAUNCH}},
        {"n 8388488", Sm80_32_2::run, [](Call& c) { c.n = 8388488; }, kCheckPrefix + "Error Invalid Problem", {}},
        {"n 8388488, A misaligned too", Sm80_32_2::run,
         [](Call& c) { c.n = 8388488, c.A = fake<const half_t>(0x10000002); }, kCheckPrefix + "Error Invalid Problem",
         {}},
        {"65536 slices", Sm70_32_2::run,
         [&](Call& c) { c.k = 65536 * 16, c.k_slices = 65536, c.workspace = ws, c.workspace_bytes = 1 << 30; },
         kCheckPrefix + "Error Invalid Problem", {}},
        // the interleaved weight view has 2k rows in 32-bit coordinates
        {"2k past 2^31 - 1", Sm80_32_2::run, [](Call& c) { c.k = 1 << 30; }, kCheckPrefix + "Error Invalid Problem",
         {}},
        {"k 2^30 on Volta passes", Sm70_32_2::run, [](Call& c) { c.k = 1 << 30; }, "<no exception>", {MWSI_LAUNCH}},
        // alignment: byte addresses and leading dimensions
        {"A 2 bytes off", Sm80_32_2::run, [](Call& c) { c.A = fake<const half_t>(0x10000002); },
         kCheckPrefix + "Error Misaligned Operand", {}},
        {"A 8 bytes off", Sm80_32_2::run, [](Call& c) { c.A = fake<const half_t>(0x10000008); },
         kCheckPrefix + "Error Misaligned Operand", {}},
        {"scales 8 bytes off", Sm80_32_2::run, [](Call& c) { c.scales = fake<const half_t>(0x30000008); },
         kCheckPrefix + "Error Misaligned Operand", {}},
        {"output 8 bytes off", Sm80_32_2::run, [](Call& c) { c.C = fake<half_t>(0x40000008); },
         kCheckPrefix + "Error Misaligned Operand", {}},
        {"n 100", Sm80_32_2::run, [](Call& c) { c.n = 100; }, kCheckPrefix + "Error Misaligned Operand", {}},
        {"n 100 on Volta", Sm70_32_2::run, [](Call& c) { c.n = 100; }, kCheckPrefix + "Error Misaligned Operand", {}},
        {"k 104 on Volta passes", Sm70_32_2::run, [](Call& c) { c.k = 104; }, "<no exception>", {MWSI_LAUNCH}},
        {"k 100 (lda) misaligned", Sm70_32_2::run, [](Call& c) { c.k = 100; },
         kCheckPrefix + "Error Misaligned Operand", {}},
        {"B 8 bytes off on Ampere", Sm80_32_2::run, [](Call& c) { c.B = fake<const uint8_t>(0x20000008); },
         kCheckPrefix + "Error Misaligned Operand", {}},
        {"B 8 bytes off on Volta passes", Sm70_32_2::run, [](Call& c) { c.B = fake<const uint8_t>(0x20000008); },
         "<no exception>", {MWSI_LAUNCH}},
        {"B odd on Volta", Sm70_32_2::run, [](Call& c) { c.B = fake<const uint8_t>(0x20000001); },
         kCheckPrefix + "Error Misaligned Operand", {}},
        {"bias 8 bytes off", Sm80_bias::run, [](Call& c) { c.biases = fake<const half_t>(0x50000008); },
         kCheckPrefix + "Error Misaligned Operand", {}},
        {"bias_stride 12", Sm80_bias::run,
         [](Call& c) { c.biases = fake<const half_t>(0x50000000), c.bias_stride = 12; },
         kCheckPrefix + "Error Misaligned Operand", {}},
        {"bias_stride 0 passes", Sm80_bias::run, [](Call& c) { c.biases = fake<const half_t>(0x50000000); },
         "<no exception>", {MWSI_LAUNCH}},
        {"bias_stride n passes", Sm80_bias::run,
         [](Call& c) { c.biases = fake<const half_t>(0x50000000), c.bias_stride = 4096; }, "<no exception>",
         {MWSI_LAUNCH}},
        // a bias epilogue reads its source: a null bias would be read through
        {"null bias, bias epilogue", Sm80_bias::run, [](Call&) {}, kCheckPrefix + "Error Invalid Problem", {}},
        {"null bias, no bias epilogue passes", Sm80_32_2::run, [](Call&) {}, "<no exception>", {MWSI_LAUNCH}},
        // a split factor below 1 means nothing (and divides by zero)
        {"k_slices 0", Sm80_32_2::run, [](Call& c) { c.k_slices = 0; }, kCheckPrefix + "Error Invalid Problem", {}},
        {"k_slices -2 on Volta", Sm70_32_2::run, [](Call& c) { c.k_slices = -2; },
         kCheckPrefix + "Error Invalid Problem", {}},
        // initialisation
        {"workspace null", Sm80_32_2::run, [](Call& c) { c.m = 100, c.k_slices = 2, c.workspace_bytes = 512; },
         kInitPrefix + "Error Workspace Null", {}},
        {"workspace not 4-byte aligned", Sm80_32_2::run,
         [](Call& c) { c.m = 100, c.k_slices = 2, c.workspace = fake<char>(0x60000002), c.workspace_bytes = 512; },
         kInitPrefix + "Error Misaligned Operand", {}},
        {"zeroing fails", Sm80_32_2::run,
         [&](Call& c) { c.m = 100, c.k_slices = 2, c.workspace = ws, c.workspace_bytes = 512; },
         kInitPrefix + "Error Internal", {MWSI_MEMSET}, "cudaMemsetAsync"},
        {"opt-in fails", Sm80_32_4::run, [](Call&) {}, kInitPrefix + "Error Internal", {MWSI_FUNC_SET_ATTRIBUTE},
         "cudaFuncSetAttribute"},
        {"launch fails", Sm80_32_2::run, [](Call&) {}, kRunPrefix + "Error Internal", {MWSI_LAUNCH},
         "cudaLaunchKernel"},
        // an error an earlier call left unread is not this launch's
        {"earlier error pending passes", Sm80_32_2::run, [](Call&) { (void)cudaSetDevice(7); }, "<no exception>",
         {MWSI_LAUNCH}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mwsi_reset();
        if (c.fail_function) {
            mwsi_fail_call(c.fail_function, 1, cudaErrorInvalidValue);
        }
        Call call;
        c.set(call);
        EXPECT_EQ(message_of([&] { c.run(call); }), c.message);
        EXPECT_EQ(kinds(), c.kinds);
        if (c.fail_function) {
            // Reported once: no pending error is left for the next GEMM's launch check.
            EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the failure leaves no pending error";
        }
    }
}

TEST_F(GemmLauncher, LargeKernelsOptInBeforeTheLaunch)
{
    Call call;
    ASSERT_EQ(message_of([&] { Sm80_128_4::run(call); }), "<no exception>");
    const auto ev = events();
    ASSERT_EQ(kinds(), (std::vector<int>{MWSI_FUNC_SET_ATTRIBUTE, MWSI_LAUNCH}));
    EXPECT_EQ(ev[0].value, 98560);
    EXPECT_EQ(ev[0].func, ev[1].func);
    EXPECT_EQ(ev[1].shared_bytes, 98560u);
    EXPECT_EQ(ev[1].grid[0], 8u);
}

// --- trace ----------------------------------------------------------------------------------

TEST_F(GemmLauncher, TraceAtDebugOnly)
{
    // The compiler's pretty-function text; GCC leaves names of the
    // function's own namespace unqualified.
    const std::string signature =
        "[MW][DEBUG] void morwen::generic_mixed_gemm_kernelLauncher(const T*, const WeightType*, const T*, const T*, "
        "T*, int, int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with T = "
        "cutlass::half_t; WeightType = unsigned char; arch = cutlass::arch::Sm70; EpilogueTag = "
        "EpilogueOpNoBias; ThreadblockShape = cutlass::gemm::GemmShape<32, 128, 64>; WarpShape = "
        "cutlass::gemm::GemmShape<32, 32, 64>; int Stages = 2; size_t = long unsigned int; cudaStream_t = "
        "CUstream_st*]";
    int  occupancy = 0;
    Call probe;
    probe.occupancy = &occupancy;
    Call launch;
    const auto debug = mwtest::run_logged("DEBUG", [&] {
        Sm70_32_2::run(probe);
        Sm70_32_2::run(launch);
    });
    EXPECT_EQ(debug.error, "<no exception>");
    EXPECT_EQ(debug.lines, (std::vector<std::string>{signature, signature}));
    const auto info = mwtest::run_logged("INFO", [&] {
        Sm70_32_2::run(probe);
        Sm70_32_2::run(launch);
    });
    EXPECT_TRUE(info.lines.empty());
}

}  // namespace
