// The int8 residual launchers and their kernel records: the parameter-block
// words as CUTLASS's iterator constructors compute them (host only), and all
// 120 launchers against the device stand-in: launch record, opt-in, the
// parameter block it carries, every refusal and what was (not) called
// before it; then the exported entry down to each kernel symbol.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cutlass_extensions/gemm/kernel/default_fpA_intB_with_broadcast.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher_template.h"
#include "gemm_config_table.h"
#include "gemm_test_helpers.h"
#include "mw_standin.h"

namespace {

using cutlass::half_t;
using cutlass::arch::Sm70;
using cutlass::arch::Sm75;
using cutlass::arch::Sm80;
using cutlass::gemm::GemmCoord;
using cutlass::gemm::GemmShape;
using cutlass::epilogue::thread::Identity;
using cutlass::epilogue::thread::ReLu;
using cutlass::epilogue::thread::SiLu;
using mwsi::events;
using mwtest::fake;
using mwtest::message_of;

template <typename Arch, int TM, int Stages, template <typename> class Act = Identity,
          template <typename> class Bin = cutlass::plus, template <typename> class Un = Identity>
using KernelOf = typename cutlass::gemm::kernel::DefaultGemmFpAIntBWithBroadcast<
    uint8_t, Arch, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>, morwen::ResidualEpilogueOp<Act, Bin, Un>,
    Stages>::GemmKernel;

// One Params layout for all 120 kernels (a static_assert of the kernel).
using Params = KernelOf<Sm80, 32, 2>::Params;

// Shared storage and opt-in of every configuration against the table, at
// compile time: the storage is the main loop's, whatever the functors.
constexpr bool same_text(const char* a, const char* b)
{
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}
template <typename Arch, int TM, int S>
constexpr bool matches_table(const char* arch)
{
    using Adaptor = cutlass::gemm::device::GemmFpAIntBAdaptor<KernelOf<Arch, TM, S, SiLu, cutlass::multiplies, ReLu>>;
    int hits = 0;
    for (const mwtest::Config& c : mwtest::kConfigs) {
        if (same_text(c.arch, arch) && c.tm == TM && c.stages == S) {
            hits += c.smem == Adaptor::kSharedStorageSize &&
                    c.opt_in == (Adaptor::kSharedStorageSize >= Adaptor::kDefaultSharedMemoryLimit);
        }
    }
    return hits == 1;
}
static_assert(matches_table<Sm70, 32, 2>("4Sm70") && matches_table<Sm70, 64, 2>("4Sm70") &&
                  matches_table<Sm70, 128, 2>("4Sm70"),
              "Volta");
static_assert(matches_table<Sm75, 32, 2>("4Sm75") && matches_table<Sm75, 64, 2>("4Sm75") &&
                  matches_table<Sm75, 128, 2>("4Sm75"),
              "Turing");
static_assert(matches_table<Sm80, 32, 2>("4Sm80") && matches_table<Sm80, 64, 2>("4Sm80") &&
                  matches_table<Sm80, 128, 2>("4Sm80") && matches_table<Sm80, 32, 3>("4Sm80") &&
                  matches_table<Sm80, 64, 3>("4Sm80") && matches_table<Sm80, 128, 3>("4Sm80") &&
                  matches_table<Sm80, 32, 4>("4Sm80") && matches_table<Sm80, 64, 4>("4Sm80") &&
                  matches_table<Sm80, 128, 4>("4Sm80"),
              "Ampere");

template <int N, typename T>
std::vector<int64_t> words(const T& record)
{
    static_assert(sizeof(T) == N * sizeof(int64_t), "a record of 64-bit words");
    std::vector<int64_t> w(N);
    std::memcpy(w.data(), &record, sizeof(T));
    return w;
}

// --- parameter block, host only ------------------------------------------------------

// The launcher's arguments and the adaptor's tiled shape, as initialize
// builds the block (without its opt-in, which names the kernel).
template <typename Kernel>
typename Kernel::Params build_params(int m, int n, int k)
{
    const auto args = morwen::residual_detail::residual_arguments<Kernel>(
        fake<const half_t>(0x10000000), fake<const uint8_t>(0x20000000), fake<const half_t>(0x30000000),
        fake<const half_t>(0x50000000), fake<const half_t>(0x60000000), fake<half_t>(0x40000000), m, n, k);
    GemmCoord grid;
    int       gemm_k_size = -1;
    cutlass::gemm::device::GemmFpAIntBAdaptor<Kernel>::tiled_shape(args, grid, gemm_k_size);
    return typename Kernel::Params(args, grid, gemm_k_size, nullptr);
}

TEST(ResidualParams, WordsOfTheIteratorsAndTheEpilogue)
{
    mwsi_reset();
    const auto ampere = build_params<KernelOf<Sm80, 32, 3>>(100, 300, 512);
    EXPECT_EQ(ampere.problem_size, GemmCoord(100, 300, 512));
    EXPECT_EQ(ampere.grid_tiled_shape, GemmCoord(4, 3, 1));
    EXPECT_EQ(ampere.swizzle_log_tile, 0);
    EXPECT_EQ(ampere.gemm_k_size, 512);
    EXPECT_EQ(ampere.batch_count, 1);
    EXPECT_EQ(words<4>(ampere.params_A), (std::vector<int64_t>{512, 4096, -3968, 128}));
    EXPECT_EQ(words<4>(ampere.params_B), (std::vector<int64_t>{1024, 4096, -12160, 128}));
    EXPECT_EQ(words<4>(ampere.params_scale), (std::vector<int64_t>{0, 0, 0, 0}));
    const std::vector<int64_t> c = {600, 1200, 600, 600, 4800, 0, 19200, 4800};
    EXPECT_EQ(words<8>(ampere.params_C), c);
    EXPECT_EQ(words<8>(ampere.params_D), c);
    EXPECT_EQ(words<8>(ampere.params_Tensor), std::vector<int64_t>(8, 0));

    const auto volta = build_params<KernelOf<Sm70, 32, 2>>(100, 300, 512);
    EXPECT_EQ(volta.grid_tiled_shape, GemmCoord(4, 3, 1));
    EXPECT_EQ(words<4>(volta.params_A), (std::vector<int64_t>{512, 8192, 128, 128}));
    EXPECT_EQ(words<4>(volta.params_B), (std::vector<int64_t>{300, 1200, 15600, 19200}));
    EXPECT_EQ(words<8>(volta.params_C), (std::vector<int64_t>{600, 1200, -600, -600, 2400, 14400, 19200, 9600}));
    EXPECT_EQ(mwsi_event_count(), 0) << "no runtime call";
}

TEST(ResidualParams, FieldsInTheirPlaces)
{
    const auto p = build_params<KernelOf<Sm75, 64, 2, SiLu, cutlass::multiplies, ReLu>>(64, 256, 128);
    // The pointers, C before the scales; ldr 64-bit between the vector and the tensor.
    EXPECT_EQ(static_cast<const void*>(p.ptr_A), fake<void>(0x10000000));
    EXPECT_EQ(static_cast<const void*>(p.ptr_B), fake<void>(0x20000000));
    EXPECT_EQ(static_cast<const void*>(p.ptr_C), fake<void>(0x60000000)) << "the residual";
    EXPECT_EQ(static_cast<const void*>(p.ptr_scale), fake<void>(0x30000000));
    EXPECT_EQ(static_cast<const void*>(p.ptr_D), fake<void>(0x40000000));
    EXPECT_EQ(static_cast<const void*>(p.ptr_Vector), fake<void>(0x50000000)) << "the bias";
    EXPECT_EQ(p.ptr_Tensor, nullptr);
    EXPECT_EQ(p.ldr, 0);
    EXPECT_EQ(p.output_op.alpha, 1.0f);
    EXPECT_EQ(p.output_op.beta, 1.0f);
    EXPECT_EQ(p.output_op.alpha_ptr, nullptr);
    EXPECT_EQ(p.output_op.beta_ptr, nullptr);
    EXPECT_EQ(p.batch_stride_A, 0);
    EXPECT_EQ(p.batch_stride_Tensor, 0);
    EXPECT_EQ(p.reserved_ptr_2, nullptr);
    EXPECT_EQ(offsetof(Params, ptr_A), 352u);
    EXPECT_EQ(offsetof(Params, ldr), 400u);
    EXPECT_EQ(offsetof(Params, ptr_Tensor), 408u);
    EXPECT_EQ(offsetof(Params, reserved_ptr_0), 464u);

    // A negative ldr arrives sign-extended.
    using K = KernelOf<Sm80, 32, 2>;
    const half_t* none = nullptr;
    auto args = morwen::residual_detail::residual_arguments<K>(none, static_cast<const uint8_t*>(nullptr), none, none,
                                                              none, static_cast<half_t*>(nullptr), 8, 8, 64);
    args.ldr = -5;
    EXPECT_EQ(K::Params(args, GemmCoord(1, 1, 1), 64).ldr, -5);
}

// --- the 120 launchers on the device stand-in -------------------------------------------

using LaunchFn = void (*)(const half_t*, const uint8_t*, const half_t*, const half_t*, const half_t*, half_t*, int, int,
                          int, char*, size_t, cudaStream_t);

const char* const kOps[8] = {"Identity,plus,Identity", "Identity,plus,ReLu",  "Identity,multiplies,Identity",
                             "Identity,multiplies,ReLu", "SiLu,plus,Identity", "SiLu,plus,ReLu",
                             "SiLu,multiplies,Identity", "SiLu,multiplies,ReLu"};

struct Launcher {
    const char*     arch;  // as in the table
    int             tm;
    int             stages;
    const char*     op;
    LaunchFn        run;
    mwtest::Config  config;  // filled from the table
};

template <typename Arch, int TM, int S, template <typename> class Act, template <typename> class Bin,
          template <typename> class Un>
LaunchFn fn()
{
    return &morwen::dispatch_gemm_residual<half_t, uint8_t, Arch, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>,
                                           morwen::ResidualEpilogueOp<Act, Bin, Un>, S>;
}

template <typename Arch, int TM, int S>
void add(std::vector<Launcher>& out, const char* arch)
{
    using cutlass::multiplies;
    using cutlass::plus;
    const LaunchFn f[8] = {fn<Arch, TM, S, Identity, plus, Identity>(),   fn<Arch, TM, S, Identity, plus, ReLu>(),
                           fn<Arch, TM, S, Identity, multiplies, Identity>(), fn<Arch, TM, S, Identity, multiplies, ReLu>(),
                           fn<Arch, TM, S, SiLu, plus, Identity>(),       fn<Arch, TM, S, SiLu, plus, ReLu>(),
                           fn<Arch, TM, S, SiLu, multiplies, Identity>(), fn<Arch, TM, S, SiLu, multiplies, ReLu>()};
    for (int i = 0; i < 8; ++i) {
        out.push_back({arch, TM, S, kOps[i], f[i], {}});
    }
}

std::vector<Launcher> all_launchers()
{
    std::vector<Launcher> v;
    add<Sm70, 32, 2>(v, "4Sm70"), add<Sm70, 64, 2>(v, "4Sm70"), add<Sm70, 128, 2>(v, "4Sm70");
    add<Sm75, 32, 2>(v, "4Sm75"), add<Sm75, 64, 2>(v, "4Sm75"), add<Sm75, 128, 2>(v, "4Sm75");
    add<Sm80, 32, 2>(v, "4Sm80"), add<Sm80, 64, 2>(v, "4Sm80"), add<Sm80, 128, 2>(v, "4Sm80");
    add<Sm80, 32, 3>(v, "4Sm80"), add<Sm80, 64, 3>(v, "4Sm80"), add<Sm80, 128, 3>(v, "4Sm80");
    add<Sm80, 32, 4>(v, "4Sm80"), add<Sm80, 64, 4>(v, "4Sm80"), add<Sm80, 128, 4>(v, "4Sm80");
    for (Launcher& l : v) {
        int found = 0;
        for (const mwtest::Config& c : mwtest::kConfigs) {
            if (std::string(c.arch) == l.arch && c.tm == l.tm && c.stages == l.stages) {
                l.config = c, ++found;
            }
        }
        EXPECT_EQ(found, 1) << l.arch << "/" << l.tm << "/" << l.stages;
    }
    return v;
}

// The three functors of a residual kernel's mangled name, e.g. "SiLu,plus,ReLu".
// A functor named a second time is a back-reference (only Identity repeats).
std::string functors_of(const std::string& kernel)
{
    static const std::regex op(R"(30LinearCombinationResidualBlockI.*?Li8ENS\w*?_\d+(\w+?)ENS\w*?_\d+(\w+?)E)"
                               R"((?:NS\w*?_\d+(\w+?)E|S\w*?_))");
    std::smatch m;
    if (!std::regex_search(kernel, m, op)) {
        return "<none>";
    }
    return m[1].str() + "," + m[2].str() + "," + (m[3].matched ? m[3].str() : m[1].str());
}

const auto kStream = reinterpret_cast<cudaStream_t>(0x5150);

struct Call {
    const half_t*  A        = fake<const half_t>(0x10000000);
    const uint8_t* B        = fake<const uint8_t>(0x20000000);
    const half_t*  scales   = fake<const half_t>(0x30000000);
    const half_t*  bias     = fake<const half_t>(0x50000000);
    const half_t*  residual = fake<const half_t>(0x60000000);
    half_t*        C        = fake<half_t>(0x40000000);
    int            m = 1000, n = 4096, k = 4096;
    char*          workspace       = nullptr;
    size_t         workspace_bytes = 0;

    void run(LaunchFn f) const { f(A, B, scales, bias, residual, C, m, n, k, workspace, workspace_bytes, kStream); }
};

std::vector<int> kinds()
{
    std::vector<int> out;
    for (const mwsi_event& e : events()) {
        out.push_back(e.kind);
    }
    return out;
}

class ResidualLaunchers: public ::testing::Test {
protected:
    void SetUp() override
    {
        mwsi_reset();
        morwen::Logger::getLogger();
        mwsi_set_first_arg_bytes(sizeof(Params));
    }
};

const std::string kCheckPrefix = "[MW Error][fpA_intB Runner] fpA_intB cutlass kernel will fail for params. Error: ";
const std::string kInitPrefix  = "[MW Error][fpA_intB Runner] Failed to initialize cutlass fpA_intB gemm. Error: ";
const std::string kRunPrefix   = "[MW Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: ";

TEST_F(ResidualLaunchers, EachLaunchesItsOwnKernelWithTheTablesResources)
{
    const std::vector<Launcher> launchers = all_launchers();
    ASSERT_EQ(launchers.size(), 120u);
    std::set<std::string> kernels;
    std::set<const void*> handles;
    int opted_in = 0;
    for (const Launcher& l : launchers) {
        const bool volta = std::string(l.arch) == "4Sm70";
        SCOPED_TRACE(std::string(l.arch) + "/" + std::to_string(l.tm) + "/" + std::to_string(l.stages) + "/" + l.op);
        mwsi_reset();
        mwsi_set_first_arg_bytes(sizeof(Params));
        Call call;
        call.workspace = fake<char>(0x70000000), call.workspace_bytes = 1 << 20;  // offered, never used
        ASSERT_EQ(message_of([&] { call.run(l.run); }), "<no exception>");
        const auto ev = events();
        ASSERT_EQ(ev.size(), l.config.opt_in ? 2u : 1u) << "no memset; an attribute call only to opt in";
        const mwsi_event& launch = ev.back();
        ASSERT_EQ(launch.kind, MWSI_LAUNCH);
        if (l.config.opt_in) {
            ++opted_in;
            EXPECT_EQ(ev[0].kind, MWSI_FUNC_SET_ATTRIBUTE);
            EXPECT_EQ(ev[0].attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
            EXPECT_EQ(ev[0].value, l.config.smem);
            EXPECT_EQ(ev[0].func, launch.func);
        }
        EXPECT_EQ(launch.result, cudaSuccess);
        EXPECT_EQ((std::vector<unsigned>{launch.grid[0], launch.grid[1], launch.grid[2]}),
                  (std::vector<unsigned>{unsigned((1000 + l.tm - 1) / l.tm), 32u, 1u}));
        EXPECT_EQ((std::vector<unsigned>{launch.block[0], launch.block[1], launch.block[2]}),
                  (std::vector<unsigned>{128u, 1u, 1u}));
        EXPECT_EQ(launch.shared_bytes, static_cast<size_t>(l.config.smem));
        EXPECT_EQ(launch.stream, kStream);

        const std::string name = launch.kernel_name;
        EXPECT_EQ(name.rfind("_ZN7cutlass6KernelINS_4gemm6kernel24GemmFpAIntBWithBroadcastINS1_11threadblock", 0), 0u)
            << name;
        EXPECT_NE(name.find(std::string(volta || std::string(l.arch) == "4Sm75" ? "14DqMmaPipelined"
                                                                                  : "15DqMmaMultistage")),
                  std::string::npos);
        EXPECT_NE(name.find("9GemmShapeILi" + std::to_string(l.tm) + "ELi128ELi64EEE"), std::string::npos);
        EXPECT_EQ(name.substr(name.size() - 22), std::string(l.arch) + "EEEEEvNT_6ParamsE");
        EXPECT_EQ(functors_of(name), l.op);
        kernels.insert(name);
        handles.insert(launch.func);
        int images[8] = {};
        const int count = mwsi_kernel_images(launch.func, images, 8);
        EXPECT_EQ(std::vector<int>(images, images + count), (std::vector<int>{75, 80, 86, 89, 90}));

        ASSERT_EQ(launch.arg_size, sizeof(Params));
        Params p;
        std::memcpy(static_cast<void*>(&p), launch.arg_bytes, sizeof(Params));
        EXPECT_EQ(p.problem_size, GemmCoord(1000, 4096, 4096));
        EXPECT_EQ(p.grid_tiled_shape, GemmCoord((1000 + l.tm - 1) / l.tm, 32, 1));
        EXPECT_EQ(p.gemm_k_size, 4096);
        EXPECT_EQ(p.batch_count, 1);
        EXPECT_EQ(words<4>(p.params_A)[0], 4096) << "lda = k";
        EXPECT_EQ(words<4>(p.params_B)[0], volta ? 4096 : 8192) << "ldb: n on Volta, 2k otherwise";
        EXPECT_EQ(words<8>(p.params_C)[0], 2 * 4096) << "ldc = n, in bytes";
        EXPECT_EQ(words<8>(p.params_D)[0], 2 * 4096) << "ldd = n, in bytes";
        EXPECT_EQ(static_cast<const void*>(p.ptr_C), call.residual);
        EXPECT_EQ(static_cast<const void*>(p.ptr_Vector), call.bias);
        EXPECT_EQ(static_cast<const void*>(p.ptr_D), call.C);
        EXPECT_EQ(p.ptr_Tensor, nullptr);
        EXPECT_EQ(p.output_op.alpha, 1.0f);
        EXPECT_EQ(p.output_op.beta, 1.0f);
    }
    EXPECT_EQ(opted_in, 72);
    EXPECT_EQ(kernels.size(), 120u) << "one kernel per launcher";
    EXPECT_EQ(handles.size(), 120u);
}

TEST_F(ResidualLaunchers, RefusalsAndTheirOrder)
{
    // expect(gen): the outcome on Volta, and on Turing and Ampere.
    struct Outcome {
        std::string volta;
        std::string other;
    };
    const std::string k_text  = "Temp assertion: k must be multiple of threadblockK";
    const std::string ok      = "<no exception>";
    const std::string invalid = kCheckPrefix + "Error Invalid Problem";
    const std::string aligned = kCheckPrefix + "Error Misaligned Operand";
    const std::string run     = kRunPrefix + "Error Internal";
    struct Case {
        const char*                name;
        std::function<void(Call&)> set;
        Outcome                    outcome;
    };
    const int max_n = 65535 * 128;
    const Case cases[] = {
        {"k 0", [](Call& c) { c.k = 0; }, {ok, ok}},
        {"k 100", [](Call& c) { c.k = 100; }, {aligned, k_text}},
        {"k 104", [](Call& c) { c.k = 104; }, {ok, k_text}},
        {"k 4128", [](Call& c) { c.k = 4128; }, {ok, k_text}},
        {"k 4160", [](Call& c) { c.k = 4160; }, {ok, ok}},
        // the k test comes before the grid limit
        {"k 100, n too large", [=](Call& c) { c.k = 100, c.n = max_n + 8; }, {invalid, k_text}},
        {"n 65535 x 128", [=](Call& c) { c.n = max_n; }, {ok, ok}},
        {"n 65535 x 128 + 1", [=](Call& c) { c.n = max_n + 1; }, {invalid, invalid}},
        {"m of 2^31 - 1 is not limited", [](Call& c) { c.m = 2147483647; }, {ok, ok}},
        // sizes of no meaning, before any workspace is sized
        {"m -1", [](Call& c) { c.m = -1; }, {invalid, invalid}},
        {"n -8", [](Call& c) { c.n = -8; }, {invalid, invalid}},
        {"k -64", [](Call& c) { c.k = -64, c.workspace = fake<char>(0x70000000), c.workspace_bytes = 16; },
         {invalid, invalid}},
        {"k -63", [](Call& c) { c.k = -63; }, {invalid, k_text}},
        // 32-bit limits: the interleaved leading dimension 2k, the k-tile count
        {"k 2^30", [](Call& c) { c.k = 1 << 30; }, {ok, invalid}},
        {"k 2^31 - 64", [](Call& c) { c.k = 2147483584; }, {ok, invalid}},
        {"k 2^31 - 56", [](Call& c) { c.k = 2147483592; }, {invalid, k_text}},
        // alignment: 16-byte operands (8 bytes for Volta's weights), n and k in eights
        {"n 100, m 1", [](Call& c) { c.m = 1, c.n = 100; }, {aligned, aligned}},
        {"n 4100", [](Call& c) { c.n = 4100; }, {aligned, aligned}},
        {"A 2 bytes off", [](Call& c) { c.A = fake<const half_t>(0x10000002); }, {aligned, aligned}},
        {"A 8 bytes off", [](Call& c) { c.A = fake<const half_t>(0x10000008); }, {aligned, aligned}},
        {"B 8 bytes off", [](Call& c) { c.B = fake<const uint8_t>(0x20000008); }, {ok, aligned}},
        {"B 4 bytes off", [](Call& c) { c.B = fake<const uint8_t>(0x20000004); }, {aligned, aligned}},
        {"scales 8 bytes off", [](Call& c) { c.scales = fake<const half_t>(0x30000008); }, {aligned, aligned}},
        {"bias 8 bytes off", [](Call& c) { c.bias = fake<const half_t>(0x50000008); }, {aligned, aligned}},
        {"residual 2 bytes off", [](Call& c) { c.residual = fake<const half_t>(0x60000002); }, {aligned, aligned}},
        {"output 8 bytes off", [](Call& c) { c.C = fake<half_t>(0x40000008); }, {aligned, aligned}},
        {"grid limit before alignment", [=](Call& c) { c.n = max_n + 1, c.A = fake<const half_t>(0x10000002); },
         {invalid, invalid}},
        // read as zeros by the epilogue
        {"null bias", [](Call& c) { c.bias = nullptr; }, {ok, ok}},
        {"null residual", [](Call& c) { c.residual = nullptr; }, {ok, ok}},
        // an empty grid is the runtime's to refuse
        {"m 0", [](Call& c) { c.m = 0; }, {run, run}},
        {"n 0", [](Call& c) { c.n = 0; }, {run, run}},
    };
    const std::vector<Launcher> launchers = all_launchers();
    for (const Case& c : cases) {
        for (const Launcher& l : launchers) {
            const bool volta = std::string(l.arch) == "4Sm70";
            SCOPED_TRACE(std::string(c.name) + " " + l.arch + "/" + std::to_string(l.tm) + "/"
                         + std::to_string(l.stages) + "/" + l.op);
            mwsi_reset();
            Call call;
            c.set(call);
            const std::string& expected = volta ? c.outcome.volta : c.outcome.other;
            ASSERT_EQ(message_of([&] { call.run(l.run); }), expected);
            std::vector<int> want;
            if (expected == ok || expected == run) {
                if (l.config.opt_in) want.push_back(MWSI_FUNC_SET_ATTRIBUTE);
                want.push_back(MWSI_LAUNCH);
            }
            EXPECT_EQ(kinds(), want) << "refusals call nothing";
            EXPECT_EQ(mwsi_call_count("cudaMemsetAsync"), 0);
        }
    }
}

TEST_F(ResidualLaunchers, RuntimeFailures)
{
    const std::vector<Launcher> launchers = all_launchers();
    for (const Launcher& l : launchers) {
        SCOPED_TRACE(std::string(l.arch) + "/" + std::to_string(l.tm) + "/" + std::to_string(l.stages) + "/" + l.op);
        Call call;
        // The opt-in refused: nothing launched, no error left pending.
        mwsi_reset();
        mwsi_fail_call("cudaFuncSetAttribute", 1, cudaErrorInvalidValue);
        if (l.config.opt_in) {
            EXPECT_EQ(message_of([&] { call.run(l.run); }), kInitPrefix + "Error Internal");
            EXPECT_EQ(kinds(), (std::vector<int>{MWSI_FUNC_SET_ATTRIBUTE}));
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        }
        else {
            EXPECT_EQ(message_of([&] { call.run(l.run); }), "<no exception>") << "no attribute call to fail";
        }
        // The launch refused.
        mwsi_reset();
        mwsi_fail_call("cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources);
        EXPECT_EQ(message_of([&] { call.run(l.run); }), kRunPrefix + "Error Internal");
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "read once";
        // An error an earlier call left pending is not this run's: the launch succeeds, and so does the call.
        mwsi_reset();
        mwsi_fail_call("cudaMemsetAsync", 1, cudaErrorInvalidValue);
        (void)cudaMemsetAsync(nullptr, 0, 1, kStream);
        EXPECT_EQ(message_of([&] { call.run(l.run); }), "<no exception>");
        EXPECT_EQ(events().back().kind, MWSI_LAUNCH);
        EXPECT_EQ(events().back().result, cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "nothing left pending";
        // With an error pending, a refused launch still fails.
        mwsi_reset();
        (void)cudaSetDevice(7);
        mwsi_fail_call("cudaLaunchKernel", 1, cudaErrorLaunchOutOfResources);
        EXPECT_EQ(message_of([&] { call.run(l.run); }), kRunPrefix + "Error Internal");
    }
}

TEST_F(ResidualLaunchers, NoImageForTheDevice)
{
    // SM 7.0: no image holds any kernel of the library. The larger Volta
    // kernels fail their opt-in, the 41216-byte one its launch.
    mwsi_set_device_sm(0, 70);
    Call call;
    for (const Launcher& l : all_launchers()) {
        if (std::string(l.arch) != "4Sm70") continue;
        SCOPED_TRACE(std::to_string(l.tm) + "/" + l.op);
        mwsi_reset();
        mwsi_set_device_sm(0, 70);
        EXPECT_EQ(message_of([&] { call.run(l.run); }),
                  (l.config.opt_in ? kInitPrefix : kRunPrefix) + "Error Internal");
    }
}

// --- the exported entry, down to the kernel -----------------------------------------------

TEST_F(ResidualLaunchers, ExportedEntryReachesTheKernelOfEachName)
{
    struct Name {
        const char* given;
        const char* functor;
    };
    const Name activations[] = {{"identity", "Identity"}, {"silu", "SiLu"}};
    const Name binaries[]    = {{"plus", "plus"}, {"multiply", "multiplies"}};
    const Name unaries[]     = {{"identity", "Identity"}, {"relu", "ReLu"}};
    for (int sm : {75, 80, 86, 89}) {
        std::set<std::string> kernels;
        for (const Name& a : activations) {
            for (const Name& b : binaries) {
                for (const Name& u : unaries) {
                    const std::string want = std::string(a.functor) + "," + b.functor + "," + u.functor;
                    SCOPED_TRACE("sm " + std::to_string(sm) + " " + want);
                    mwsi_reset();
                    mwsi_set_device_sm(0, sm);
                    ASSERT_EQ(message_of([&] {
                                  morwen::gemm_fp16_int_bias_act_residual<uint8_t>(
                                      fake<const half_t>(0x10000000), fake<const uint8_t>(0x20000000),
                                      fake<const half_t>(0x30000000), fake<const half_t>(0x50000000),
                                      fake<const half_t>(0x60000000), fake<half_t>(0x40000000), a.given, b.given,
                                      u.given, 1000, 4096, 4096, nullptr, 0, kStream);
                              }),
                              "<no exception>");
                    const auto launches = mwsi::events_of_kind(MWSI_LAUNCH);
                    ASSERT_EQ(launches.size(), 1u);
                    const std::string name = launches[0].kernel_name;
                    EXPECT_NE(name.find("24GemmFpAIntBWithBroadcast"), std::string::npos) << name;
                    EXPECT_EQ(name.substr(name.size() - 22),
                              std::string(sm >= 80 ? "4Sm80" : "4Sm75") + "EEEEEvNT_6ParamsE");
                    EXPECT_EQ(functors_of(name), want);
                    EXPECT_EQ(launches[0].result, cudaSuccess);
                    kernels.insert(name);
                }
            }
        }
        EXPECT_EQ(kernels.size(), 8u);
    }
}

}  // namespace
