// The int4 residual launchers and their kernel records: the parameter-block
// words as CUTLASS's iterator constructors compute them for the int4 weight
// views (host only), all 120 launchers against the device stand-in (launch
// record, opt-in, the parameter block it carries, every refusal and what was
// (not) called before it), the 240 registered kernels of which the launchers
// reach exactly the 120 with an Identity or SiLu activation, and the exported
// entry down to each kernel.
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
#include "gemm_test_helpers.h"
#include "mw_standin.h"
#include "tests/common/int4_gemm_configs.h"

namespace {

using cutlass::half_t;
using cutlass::arch::Sm70;
using cutlass::arch::Sm75;
using cutlass::arch::Sm80;
using cutlass::epilogue::thread::Identity;
using cutlass::epilogue::thread::ReLu;
using cutlass::epilogue::thread::SiLu;
using cutlass::gemm::GemmCoord;
using cutlass::gemm::GemmShape;
using mwint4::Gen;
using mwsi::events;
using mwtest::fake;
using mwtest::message_of;
using Q = cutlass::integer_subbyte<4, false>;

template <typename Arch, int TM, int Stages, template <typename> class Act = Identity,
          template <typename> class Bin = cutlass::plus, template <typename> class Un = Identity>
using KernelOf = typename cutlass::gemm::kernel::DefaultGemmFpAIntBWithBroadcast<
    Q, Arch, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>, morwen::ResidualEpilogueOp<Act, Bin, Un>,
    Stages>::GemmKernel;

// One Params layout for every residual kernel, int8 or int4 (a static_assert
// of the kernel).
using Params = KernelOf<Sm80, 32, 2>::Params;

template <int N, typename T>
std::vector<int64_t> words(const T& record)
{
    static_assert(sizeof(T) == N * sizeof(int64_t), "a record of 64-bit words");
    std::vector<int64_t> w(N);
    std::memcpy(w.data(), &record, sizeof(T));
    return w;
}

// Every field of two parameter blocks (not their padding).
template <typename PA, typename PB>
bool same_params(const PA& a, const PB& b)
{
    return a.problem_size == b.problem_size && a.grid_tiled_shape == b.grid_tiled_shape &&
           a.swizzle_log_tile == b.swizzle_log_tile && words<4>(a.params_A) == words<4>(b.params_A) &&
           words<4>(a.params_B) == words<4>(b.params_B) && words<4>(a.params_scale) == words<4>(b.params_scale) &&
           words<8>(a.params_C) == words<8>(b.params_C) && words<8>(a.params_D) == words<8>(b.params_D) &&
           words<8>(a.params_Tensor) == words<8>(b.params_Tensor) && a.output_op.alpha == b.output_op.alpha &&
           a.output_op.beta == b.output_op.beta && a.output_op.alpha_ptr == b.output_op.alpha_ptr &&
           a.output_op.beta_ptr == b.output_op.beta_ptr && a.batch_count == b.batch_count &&
           a.gemm_k_size == b.gemm_k_size && a.ptr_A == b.ptr_A && a.ptr_B == b.ptr_B && a.ptr_C == b.ptr_C &&
           a.ptr_scale == b.ptr_scale && a.ptr_D == b.ptr_D && a.ptr_Vector == b.ptr_Vector && a.ldr == b.ldr &&
           a.ptr_Tensor == b.ptr_Tensor && a.batch_stride_A == b.batch_stride_A &&
           a.batch_stride_B == b.batch_stride_B && a.batch_stride_C == b.batch_stride_C &&
           a.batch_stride_D == b.batch_stride_D && a.batch_stride_Vector == b.batch_stride_Vector &&
           a.batch_stride_Tensor == b.batch_stride_Tensor && a.reserved_ptr_0 == b.reserved_ptr_0 &&
           a.reserved_ptr_1 == b.reserved_ptr_1 && a.reserved_ptr_2 == b.reserved_ptr_2;
}

// --- parameter block, host only ------------------------------------------------------

template <typename Kernel>
typename Kernel::Params build_params(int m, int n, int k)
{
    const auto args = morwen::residual_detail::residual_arguments<Kernel>(
        fake<const half_t>(0x10000000), fake<const Q>(0x20000000), fake<const half_t>(0x30000000),
        fake<const half_t>(0x50000000), fake<const half_t>(0x60000000), fake<half_t>(0x40000000), m, n, k);
    GemmCoord grid;
    int       gemm_k_size = -1;
    cutlass::gemm::device::GemmFpAIntBAdaptor<Kernel>::tiled_shape(args, grid, gemm_k_size);
    return typename Kernel::Params(args, grid, gemm_k_size, nullptr);
}

TEST(ResidualParamsInt4, WordsOfTheIteratorsAndTheEpilogue)
{
    mwsi_reset();
    // m 100, n 320, k 256 with a 64-row tile: two row tiles, three column
    // tiles (the last with 64 columns), one k slice; ldb = 4k = 1024.
    const auto ampere = build_params<KernelOf<Sm80, 64, 3>>(100, 320, 256);
    EXPECT_EQ(ampere.problem_size, GemmCoord(100, 320, 256));
    EXPECT_EQ(ampere.grid_tiled_shape, GemmCoord(2, 3, 1));
    EXPECT_EQ(ampere.swizzle_log_tile, 0);
    EXPECT_EQ(ampere.gemm_k_size, 256);
    EXPECT_EQ(ampere.batch_count, 1);
    EXPECT_EQ(words<4>(ampere.params_A), (std::vector<int64_t>{256, 2048, 128 - 3 * 2048, 128}));
    // {ldb, 2 ldb, 128 - 2 ldb, 128}, the last three in bytes of 4-bit
    // weights: the thread map's strided step, its rewind, and 256 nibbles on
    // per k-tile.
    EXPECT_EQ(words<4>(ampere.params_B), (std::vector<int64_t>{1024, 2048, 128 - 2048, 128}));
    EXPECT_EQ(words<4>(ampere.params_scale), (std::vector<int64_t>{0, 0, 0, 0}));
    const std::vector<int64_t> c = {640, 1280, 640, 640, 5120, 0, 64 * 640, 5120};
    EXPECT_EQ(words<8>(ampere.params_C), c);
    EXPECT_EQ(words<8>(ampere.params_D), c);
    EXPECT_EQ(words<8>(ampere.params_Tensor), std::vector<int64_t>(8, 0));

    // Turing writes the Ampere block word for word, whatever the stages.
    const auto turing = build_params<KernelOf<Sm75, 64, 2, SiLu, cutlass::multiplies, ReLu>>(100, 320, 256);
    EXPECT_TRUE(same_params(turing, ampere));

    // Volta: ldb = n, {ldb, 2 ldb, 26 ldb, 32 ldb}.
    const auto volta = build_params<KernelOf<Sm70, 64, 2>>(100, 320, 256);
    EXPECT_EQ(volta.grid_tiled_shape, GemmCoord(2, 3, 1));
    EXPECT_EQ(words<4>(volta.params_A), (std::vector<int64_t>{256, 4096, 128 - 4096, 128}));
    EXPECT_EQ(words<4>(volta.params_B), (std::vector<int64_t>{320, 640, 26 * 320, 32 * 320}));
    EXPECT_EQ(words<8>(volta.params_C),
              (std::vector<int64_t>{640, 1280, -640, -640, 2560, 24 * 640, 64 * 640, 16 * 640}));
    EXPECT_EQ(mwsi_event_count(), 0) << "no runtime call";
}

TEST(ResidualParamsInt4, KSliceRoundsToThirtyTwo)
{
    // One slice of k rounded up to 32 (32 int4 weights in 16 bytes); only
    // Volta's launchers let such a k through.
    struct Case {
        int k, gemm_k_size;
    };
    for (const Case c : {Case{16, 32}, Case{96, 96}, Case{100, 128}, Case{0, 0}, Case{1, 32}}) {
        const auto p = build_params<KernelOf<Sm70, 32, 2>>(8, 128, c.k);
        EXPECT_EQ(p.gemm_k_size, c.gemm_k_size) << c.k;
        EXPECT_EQ(p.grid_tiled_shape.k(), 1) << c.k;
    }
    // The pointers in the Params order: C (the residual) before the scales.
    const auto p = build_params<KernelOf<Sm80, 128, 4>>(64, 256, 128);
    EXPECT_EQ(static_cast<const void*>(p.ptr_B), fake<void>(0x20000000));
    EXPECT_EQ(static_cast<const void*>(p.ptr_C), fake<void>(0x60000000));
    EXPECT_EQ(static_cast<const void*>(p.ptr_scale), fake<void>(0x30000000));
    EXPECT_EQ(static_cast<const void*>(p.ptr_Vector), fake<void>(0x50000000));
    EXPECT_EQ(p.ptr_Tensor, nullptr);
}

// --- the 120 launchers on the device stand-in -------------------------------------------

using LaunchFn = void (*)(const half_t*, const Q*, const half_t*, const half_t*, const half_t*, half_t*, int, int, int,
                          char*, size_t, cudaStream_t);

const char* const kOps[8] = {"Identity,plus,Identity", "Identity,plus,ReLu",  "Identity,multiplies,Identity",
                             "Identity,multiplies,ReLu", "SiLu,plus,Identity", "SiLu,plus,ReLu",
                             "SiLu,multiplies,Identity", "SiLu,multiplies,ReLu"};

struct Launcher {
    mwint4::Config config;
    const char*    op;
    LaunchFn       run;

    bool        volta() const { return config.gen == Gen::Sm70; }
    std::string name() const
    {
        return std::string(mwint4::mangled_arch(config.gen)) + "/" + std::to_string(config.tm) + "/"
               + std::to_string(config.stages) + "/" + op;
    }
};

template <typename Arch, int TM, int S, template <typename> class Act, template <typename> class Bin,
          template <typename> class Un>
LaunchFn fn()
{
    return &morwen::dispatch_gemm_residual<half_t, Q, Arch, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>,
                                           morwen::ResidualEpilogueOp<Act, Bin, Un>, S>;
}

const std::vector<Launcher>& all_launchers()
{
    static const std::vector<Launcher> v = [] {
        std::vector<Launcher> out;
        mwint4::for_each_row([&](auto row) {
            using R = decltype(row);
            using A = typename R::Arch;
            constexpr int TM = R::config.tm, S = R::config.stages;
            using cutlass::multiplies;
            using cutlass::plus;
            const LaunchFn f[8] = {fn<A, TM, S, Identity, plus, Identity>(),
                                   fn<A, TM, S, Identity, plus, ReLu>(),
                                   fn<A, TM, S, Identity, multiplies, Identity>(),
                                   fn<A, TM, S, Identity, multiplies, ReLu>(),
                                   fn<A, TM, S, SiLu, plus, Identity>(),
                                   fn<A, TM, S, SiLu, plus, ReLu>(),
                                   fn<A, TM, S, SiLu, multiplies, Identity>(),
                                   fn<A, TM, S, SiLu, multiplies, ReLu>()};
            for (int i = 0; i < 8; ++i) {
                out.push_back({R::config, kOps[i], f[i]});
            }
        });
        return out;
    }();
    return v;
}

// The functors of a residual kernel's mangled name, e.g. "SiLu,plus,ReLu":
// length-prefixed names after the eight elements per call; a functor named a
// second time is a back-reference ("S..._"), which only Identity can be here.
std::string functors_of(const std::string& kernel)
{
    static const std::regex block(R"(30LinearCombinationResidualBlockI.*?Li8E)");
    std::smatch m;
    if (!std::regex_search(kernel, m, block)) {
        return "<none>";
    }
    std::string       out;
    size_t            at = static_cast<size_t>(m.position(0) + m.length(0));
    static const std::regex functor(R"(^(?:NS\w*?_(\d+)|(S\w*?_)))");
    for (int i = 0; i < 3; ++i) {
        std::smatch f;
        const std::string rest = kernel.substr(at);
        if (!std::regex_search(rest, f, functor)) {
            return "<unparsed>";
        }
        std::string name = "Identity";
        at += static_cast<size_t>(f.length(0));
        if (f[1].matched) {
            const size_t len = std::stoul(f[1].str());
            name             = kernel.substr(at, len);
            at += len + 1;  // the name and the closing E of its nested name
        }
        out += (i ? "," : "") + name;
    }
    return out;
}

const auto kStream = reinterpret_cast<cudaStream_t>(0x5150);

struct Call {
    const half_t* A        = fake<const half_t>(0x10000000);
    const Q*      B        = fake<const Q>(0x20000000);
    const half_t* scales   = fake<const half_t>(0x30000000);
    const half_t* bias     = fake<const half_t>(0x50000000);
    const half_t* residual = fake<const half_t>(0x60000000);
    half_t*       C        = fake<half_t>(0x40000000);
    int           m = 1000, n = 4096, k = 4096;
    char*         workspace       = nullptr;
    size_t        workspace_bytes = 0;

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

Params params_of(const mwsi_event& launch)
{
    Params p;
    EXPECT_EQ(launch.arg_size, sizeof(Params));
    std::memcpy(static_cast<void*>(&p), launch.arg_bytes, sizeof(Params));
    return p;
}

class ResidualLaunchersInt4: public ::testing::Test {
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
const std::string kInt4        = "15integer_subbyteILi4ELb0EEE";

// The names of every launcher's kernel, launched once each.
std::set<std::string> launched_kernel_names()
{
    std::set<std::string> names;
    for (const Launcher& l : all_launchers()) {
        mwsi_reset();
        Call().run(l.run);
        names.insert(mwsi::events_of_kind(MWSI_LAUNCH).at(0).kernel_name);
    }
    return names;
}

TEST_F(ResidualLaunchersInt4, EachLaunchesItsOwnKernelWithTheTablesResources)
{
    const std::vector<Launcher>& launchers = all_launchers();
    ASSERT_EQ(launchers.size(), 120u);
    std::set<std::string> kernels;
    std::set<const void*> handles;
    int                   opted_in = 0;
    for (const Launcher& l : launchers) {
        SCOPED_TRACE(l.name());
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
                  (std::vector<unsigned>{unsigned((1000 + l.config.tm - 1) / l.config.tm), 32u, 1u}));
        EXPECT_EQ((std::vector<unsigned>{launch.block[0], launch.block[1], launch.block[2]}),
                  (std::vector<unsigned>{128u, 1u, 1u}));
        EXPECT_EQ(launch.shared_bytes, static_cast<size_t>(l.config.smem));
        EXPECT_EQ(launch.stream, kStream);

        const std::string name = launch.kernel_name;
        EXPECT_EQ(name.rfind("_ZN7cutlass6KernelINS_4gemm6kernel24GemmFpAIntBWithBroadcastINS1_11threadblock", 0), 0u)
            << name;
        EXPECT_NE(name.find(l.config.gen == Gen::Sm80 ? "15DqMmaMultistage" : "14DqMmaPipelined"), std::string::npos);
        EXPECT_NE(name.find(kInt4), std::string::npos) << "int4 weights";
        EXPECT_NE(name.find("9GemmShapeILi" + std::to_string(l.config.tm) + "ELi128ELi64EEE"), std::string::npos);
        EXPECT_EQ(name.substr(name.size() - 22), std::string(mwint4::mangled_arch(l.config.gen)) + "EEEEEvNT_6ParamsE");
        EXPECT_EQ(functors_of(name), l.op);
        kernels.insert(name);
        handles.insert(launch.func);
        int       images[8] = {};
        const int count     = mwsi_kernel_images(launch.func, images, 8);
        EXPECT_EQ(std::vector<int>(images, images + count), (std::vector<int>{75, 80, 86, 89, 90}));

        const Params p = params_of(launch);
        EXPECT_EQ(p.problem_size, GemmCoord(1000, 4096, 4096));
        EXPECT_EQ(p.grid_tiled_shape, GemmCoord((1000 + l.config.tm - 1) / l.config.tm, 32, 1));
        EXPECT_EQ(p.gemm_k_size, 4096);
        EXPECT_EQ(p.batch_count, 1);
        EXPECT_EQ(words<4>(p.params_A)[0], 4096) << "lda = k";
        EXPECT_EQ(words<4>(p.params_B), l.volta() ? (std::vector<int64_t>{4096, 8192, 26 * 4096, 32 * 4096})
                                                  : (std::vector<int64_t>{16384, 32768, 128 - 32768, 128}))
            << "ldb: n on Volta, 4k otherwise";
        EXPECT_EQ(words<8>(p.params_C)[0], 2 * 4096) << "ldc = n, in bytes";
        EXPECT_EQ(words<8>(p.params_D)[0], 2 * 4096) << "ldd = n, in bytes";
        EXPECT_EQ(static_cast<const void*>(p.ptr_B), call.B);
        EXPECT_EQ(static_cast<const void*>(p.ptr_C), call.residual);
        EXPECT_EQ(static_cast<const void*>(p.ptr_Vector), call.bias);
        EXPECT_EQ(static_cast<const void*>(p.ptr_D), call.C);
        EXPECT_EQ(p.ptr_Tensor, nullptr);
        EXPECT_EQ(p.output_op.alpha, 1.0f);
        EXPECT_EQ(p.output_op.beta, 1.0f);
        EXPECT_EQ(p.output_op.alpha_ptr, nullptr);
        EXPECT_EQ(p.output_op.beta_ptr, nullptr);
    }
    EXPECT_EQ(opted_in, 40) << "Sm80 TM 128 with 3 and 4 stages, TM 64 with 4; Volta TM 64 and 128";
    EXPECT_EQ(kernels.size(), 120u) << "one kernel per launcher";
    EXPECT_EQ(handles.size(), 120u);
}

TEST_F(ResidualLaunchersInt4, OracleOfOneRequestAndTuringEqualsTwoStageAmpere)
{
    // Sm80, TM 64, m 100, n 320, k 256: grid (2, 3, 1), ldb 1024; Volta 320.
    const auto launch_of = [](LaunchFn f) {
        mwsi_reset();
        mwsi_set_first_arg_bytes(sizeof(Params));
        Call call;
        call.m = 100, call.n = 320, call.k = 256;
        EXPECT_EQ(message_of([&] { call.run(f); }), "<no exception>");
        return mwsi::events_of_kind(MWSI_LAUNCH).at(0);
    };
    const mwsi_event ampere = launch_of(fn<Sm80, 64, 2, SiLu, cutlass::plus, ReLu>());
    EXPECT_EQ((std::vector<unsigned>{ampere.grid[0], ampere.grid[1], ampere.grid[2]}),
              (std::vector<unsigned>{2u, 3u, 1u}));
    const Params pa = params_of(ampere);
    EXPECT_EQ(words<4>(pa.params_A)[0], 256);
    EXPECT_EQ(words<4>(pa.params_B)[0], 1024);
    EXPECT_EQ(words<8>(pa.params_C)[0], 640);
    EXPECT_EQ(words<8>(pa.params_D)[0], 640);

    const mwsi_event turing = launch_of(fn<Sm75, 64, 2, SiLu, cutlass::plus, ReLu>());
    EXPECT_TRUE(same_params(params_of(turing), pa)) << "the same parameter block";
    EXPECT_EQ(turing.shared_bytes, ampere.shared_bytes);
    EXPECT_EQ(turing.shared_bytes, 24832u);
    EXPECT_EQ((std::vector<unsigned>{turing.grid[0], turing.grid[1], turing.grid[2], turing.block[0]}),
              (std::vector<unsigned>{2u, 3u, 1u, 128u}));

    const mwsi_event volta = launch_of(fn<Sm70, 64, 2, SiLu, cutlass::plus, ReLu>());
    EXPECT_EQ(words<4>(params_of(volta).params_B)[0], 320);
    EXPECT_EQ(volta.shared_bytes, 49408u);
}

TEST_F(ResidualLaunchersInt4, RefusalsAndTheirOrder)
{
    struct Outcome {
        std::string volta;
        std::string other;  // Turing and Ampere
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
    const int max_n = 65535 * 128;  // 8,388,480
    const Case cases[] = {
        {"k 0", [](Call& c) { c.k = 0; }, {ok, ok}},
        {"k 96", [](Call& c) { c.k = 96; }, {ok, k_text}},
        {"k 100", [](Call& c) { c.k = 100; }, {aligned, k_text}},
        {"k 4128", [](Call& c) { c.k = 4128; }, {ok, k_text}},
        {"k 4160", [](Call& c) { c.k = 4160; }, {ok, ok}},
        // the k test comes before the grid limit
        {"k 96, n too large", [=](Call& c) { c.k = 96, c.n = max_n + 8; }, {invalid, k_text}},
        {"n 65535 x 128", [=](Call& c) { c.n = max_n; }, {ok, ok}},
        {"n 65535 x 128 + 1", [=](Call& c) { c.n = max_n + 1; }, {invalid, invalid}},
        {"m of 2^31 - 1 is not limited", [](Call& c) { c.m = 2147483647; }, {ok, ok}},
        // sizes of no meaning, before any workspace is sized
        {"m -1", [](Call& c) { c.m = -1; }, {invalid, invalid}},
        {"n -8", [](Call& c) { c.n = -8; }, {invalid, invalid}},
        {"k -64", [](Call& c) { c.k = -64, c.workspace = fake<char>(0x70000000), c.workspace_bytes = 16; },
         {invalid, invalid}},
        {"k -64, no workspace", [](Call& c) { c.k = -64; }, {invalid, invalid}},
        // 32-bit limits: the interleaved leading dimension 4k wraps from 2^29 on
        {"k 2^29 - 64", [](Call& c) { c.k = (1 << 29) - 64; }, {ok, ok}},
        {"k 2^29", [](Call& c) { c.k = 1 << 29; }, {ok, invalid}},
        {"k 2^30", [](Call& c) { c.k = 1 << 30; }, {ok, invalid}},
        {"k 2^31 - 64", [](Call& c) { c.k = 2147483584; }, {ok, invalid}},
        {"k 2^31 - 56", [](Call& c) { c.k = 2147483592; }, {invalid, k_text}},
        // alignment: 16-byte operands (4 bytes, 8 weights, for Volta's), n and k in eights
        {"n 100, m 1", [](Call& c) { c.m = 1, c.n = 100; }, {aligned, aligned}},
        {"n 4100", [](Call& c) { c.n = 4100; }, {aligned, aligned}},
        {"A 8 bytes off", [](Call& c) { c.A = fake<const half_t>(0x10000008); }, {aligned, aligned}},
        {"B 8 bytes off", [](Call& c) { c.B = fake<const Q>(0x20000008); }, {ok, aligned}},
        {"B 4 bytes off", [](Call& c) { c.B = fake<const Q>(0x20000004); }, {ok, aligned}},
        {"B 2 bytes off", [](Call& c) { c.B = fake<const Q>(0x20000002); }, {aligned, aligned}},
        {"scales 8 bytes off", [](Call& c) { c.scales = fake<const half_t>(0x30000008); }, {aligned, aligned}},
        {"bias 8 bytes off", [](Call& c) { c.bias = fake<const half_t>(0x50000008); }, {aligned, aligned}},
        {"residual 2 bytes off", [](Call& c) { c.residual = fake<const half_t>(0x60000002); }, {aligned, aligned}},
        {"output 8 bytes off", [](Call& c) { c.C = fake<half_t>(0x40000008); }, {aligned, aligned}},
        {"grid limit before alignment", [=](Call& c) { c.n = max_n + 1, c.B = fake<const Q>(0x20000002); },
         {invalid, invalid}},
        // read as zeros by the epilogue
        {"null bias", [](Call& c) { c.bias = nullptr; }, {ok, ok}},
        {"null residual", [](Call& c) { c.residual = nullptr; }, {ok, ok}},
        // an empty grid is the runtime's to refuse
        {"m 0", [](Call& c) { c.m = 0; }, {run, run}},
        {"n 0", [](Call& c) { c.n = 0; }, {run, run}},
    };
    for (const Case& c : cases) {
        for (const Launcher& l : all_launchers()) {
            SCOPED_TRACE(std::string(c.name) + " " + l.name());
            mwsi_reset();
            Call call;
            c.set(call);
            const std::string& expected = l.volta() ? c.outcome.volta : c.outcome.other;
            ASSERT_EQ(message_of([&] { call.run(l.run); }), expected);
            std::vector<int> want;
            if (expected == ok || expected == run) {
                if (l.config.opt_in) want.push_back(MWSI_FUNC_SET_ATTRIBUTE);
                want.push_back(MWSI_LAUNCH);
            }
            EXPECT_EQ(kinds(), want) << "refusals call nothing";
            EXPECT_EQ(mwsi_call_count("cudaMemsetAsync"), 0) << "the workspace is never touched";
        }
    }
}

TEST_F(ResidualLaunchersInt4, RuntimeFailures)
{
    for (const Launcher& l : all_launchers()) {
        SCOPED_TRACE(l.name());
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

TEST_F(ResidualLaunchersInt4, NoImageForAVoltaDevice)
{
    // SM 7.0: no image of the build holds any kernel of the library. The
    // Volta kernels of 48 KiB and more fail their opt-in, the 41216-byte ones
    // their launch; either way the call throws and nothing runs.
    for (const Launcher& l : all_launchers()) {
        if (!l.volta()) continue;
        SCOPED_TRACE(l.name());
        mwsi_reset();
        mwsi_set_device_sm(0, 70);
        EXPECT_EQ(message_of([&] { Call().run(l.run); }),
                  (l.config.opt_in ? kInitPrefix : kRunPrefix) + "Error Internal");
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "no error left pending";
    }
}

TEST_F(ResidualLaunchersInt4, NothingLoggedEvenAtTrace)
{
    // The residual launchers write no log line, on success or failure.
    for (const Launcher& l : all_launchers()) {
        SCOPED_TRACE(l.name());
        const auto traced = mwtest::run_logged("TRACE", [&] {
            Call ok;
            ok.run(l.run);
            Call refused;
            refused.n = 65535 * 128 + 1;
            refused.run(l.run);
        });
        EXPECT_EQ(traced.error, kCheckPrefix + "Error Invalid Problem");
        EXPECT_TRUE(traced.lines.empty()) << traced.lines.front();
        EXPECT_TRUE(traced.err.empty()) << traced.err;
    }
}

// --- registration: 240 kernels, of which the launchers reach 120 ----------------------------

TEST_F(ResidualLaunchersInt4, TwoHundredFortyKernelsRegisteredAndOnlyTheLaunchedOnesReached)
{
    const int               count = mwsi_registered_kernels(nullptr, 0);
    std::vector<const char*> all(static_cast<size_t>(count));
    ASSERT_EQ(mwsi_registered_kernels(all.data(), count), count);
    std::set<std::string> registered;
    for (const char* name : all) {
        const std::string s = name;
        if (s.find("24GemmFpAIntBWithBroadcast") != std::string::npos && s.find(kInt4) != std::string::npos) {
            registered.insert(s);
        }
    }
    ASSERT_EQ(registered.size(), 240u);

    const std::set<std::string> launched = launched_kernel_names();
    ASSERT_EQ(launched.size(), 120u);
    int per_activation[4] = {};  // Identity, SiLu, ReLu, GELU
    for (const std::string& name : registered) {
        const std::string f   = functors_of(name);
        const std::string act = f.substr(0, f.find(','));
        const bool        reached = launched.count(name) != 0;
        if (act == "Identity" || act == "SiLu") {
            EXPECT_TRUE(reached) << name;
            ++per_activation[act == "SiLu"];
        }
        else {
            EXPECT_FALSE(reached) << name;
            EXPECT_TRUE(act == "ReLu" || act == "GELU") << f;
            ++per_activation[act == "ReLu" ? 2 : 3];
        }
    }
    EXPECT_EQ((std::vector<int>(per_activation, per_activation + 4)), (std::vector<int>{60, 60, 60, 60}));
    for (const std::string& name : launched) {
        EXPECT_EQ(registered.count(name), 1u) << name;
    }
}

// --- the exported entry, down to the kernel -----------------------------------------------

TEST_F(ResidualLaunchersInt4, ExportedEntryReachesTheKernelOfEachName)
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
                                  morwen::gemm_fp16_int_bias_act_residual<Q>(
                                      fake<const half_t>(0x10000000), fake<const Q>(0x20000000),
                                      fake<const half_t>(0x30000000), fake<const half_t>(0x50000000),
                                      fake<const half_t>(0x60000000), fake<half_t>(0x40000000), a.given, b.given,
                                      u.given, 1000, 4096, 4096, nullptr, 0, kStream);
                              }),
                              "<no exception>");
                    const auto launches = mwsi::events_of_kind(MWSI_LAUNCH);
                    ASSERT_EQ(launches.size(), 1u);
                    const std::string name = launches[0].kernel_name;
                    EXPECT_NE(name.find("24GemmFpAIntBWithBroadcast"), std::string::npos) << name;
                    EXPECT_NE(name.find(kInt4), std::string::npos) << name;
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
    // Whatever activation name the caller passes, no request reaches a kernel
    // with a ReLu or GELU activation (the selection refuses a name or takes
    // one of the two launched activations).
    for (const char* name : {"relu", "gelu", "silu", "Identity", ""}) {
        SCOPED_TRACE(std::string("activation '") + name + "'");
        mwsi_reset();
        (void)message_of([&] {
            morwen::gemm_fp16_int_bias_act_residual<Q>(
                fake<const half_t>(0x10000000), fake<const Q>(0x20000000), fake<const half_t>(0x30000000),
                fake<const half_t>(0x50000000), fake<const half_t>(0x60000000), fake<half_t>(0x40000000), name,
                "plus", "identity", 64, 4096, 4096, nullptr, 0, kStream);
        });
        for (const mwsi_event& launch : mwsi::events_of_kind(MWSI_LAUNCH)) {
            const std::string f = functors_of(launch.kernel_name);
            EXPECT_TRUE(f.rfind("Identity,", 0) == 0 || f.rfind("SiLu,", 0) == 0) << f;
        }
    }
}

}  // namespace
