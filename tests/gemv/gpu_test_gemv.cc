// The GEMV kernels on a real GPU, compared bit for bit with the host
// emulation of their summation order. Links the CUDA runtime itself (no
// device stand-in) and skips without a GPU.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gemv_emulator.h"
#include "weight_only_gemv/kernelLauncher.h"

namespace {

using namespace gemvtest;
using namespace varnel::kernels;

// Runs GEMV problems through the launcher on a CUDA device and checks the resulting half-precision
// outputs, mostly by bit pattern. Each test builds a problem on the host and hands it to
// run_on_device, which uploads the operands, fills the launcher's record, launches, waits and
// downloads the whole output buffer. The tests look at the refusal text first and then compare the
// outputs with the emulator, with a directly computed expectation or with the sentinel. Output
// buffers are filled with the byte 0xA5 beforehand, which reads back as this 16-bit value, so the
// constant and that fill byte must change together.
constexpr uint16_t kSentinel = 0xA5A5;  // what the output holds before a launch

// Owns one device allocation for its lifetime. Copying is deleted because two owners would free
// the same pointer.
template <typename T>
class DeviceBuffer {
public:
    // An empty vector makes no runtime call and leaves the pointer null, so optional operands can
    // be wrapped unconditionally.
    explicit DeviceBuffer(const std::vector<T>& host): count_(host.size())
    {
        if (count_ == 0) {
            return;
        }
        check(cudaMalloc(reinterpret_cast<void**>(&ptr_), bytes()), "cudaMalloc");
        check(cudaMemcpy(ptr_, host.data(), bytes(), cudaMemcpyHostToDevice), "cudaMemcpy");
    }
    DeviceBuffer(size_t count, uint8_t fill): count_(count)
    {
        check(cudaMalloc(reinterpret_cast<void**>(&ptr_), bytes()), "cudaMalloc");
        check(cudaMemset(ptr_, fill, bytes()), "cudaMemset");
    }
    // Freeing a null pointer is a no-op in CUDA, so empty buffers need no special case.
    ~DeviceBuffer() { cudaFree(ptr_); }
    DeviceBuffer(const DeviceBuffer&)            = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    T*     get() const { return ptr_; }
    size_t bytes() const { return count_ * sizeof(T); }
    std::vector<T> download() const
    {
        std::vector<T> host(count_);
        check(cudaMemcpy(host.data(), ptr_, bytes(), cudaMemcpyDeviceToHost), "cudaMemcpy");
        return host;
    }

private:
    // Turns a failed runtime call into an exception that names the call, which ends the running
    // test.
    static void check(cudaError_t e, const char* what)
    {
        if (e != cudaSuccess) {
            throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(e));
        }
    }
    T*     ptr_   = nullptr;
    size_t count_ = 0;
};

// Both fields are filled even after a refusal, so a caller can also check that the output was left
// alone.
struct DeviceRun {
    std::vector<__half> out;        // out_rows * n, the sentinel where nothing was written
    std::string         refusal;    // the launcher's message, empty if it launched
};

// Copies the problem to the device, runs the launcher with its record and
// returns the whole output buffer of `out_rows` rows.
DeviceRun run_on_device(const Problem& p, int out_rows, int m, const void* stray = nullptr)
{
    DeviceBuffer<uint8_t> weight(p.weight);
    DeviceBuffer<__half>  scales(p.scales), zeros(p.zero_points), input(p.input), ascale(p.activation_scales),
        bias(p.bias);
    // Sized by out_rows rather than by m, so a caller can allocate more rows than it launches and
    // inspect the surplus.
    DeviceBuffer<__half> output(static_cast<size_t>(out_rows) * p.n, 0xA5);
    WeightOnlyParams     r{};
    r.weight            = weight.get();
    r.scales            = scales.get();
    // The stray pointer, null by default, stands in only when the problem has no zero points; the
    // bias below follows the same rule. Real operands are never replaced.
    r.zero_points       = p.zero_points.empty() ? static_cast<const __half*>(stray) : zeros.get();
    r.input             = input.get();
    r.activation_scales = p.activation_scales.empty() ? nullptr : ascale.get();
    r.bias              = p.bias.empty() ? static_cast<const __half*>(stray) : bias.get();
    r.output            = output.get();
    r.m                 = m;
    r.n                 = p.n;
    r.k                 = p.k;
    r.group_size        = p.group_size;
    r.weight_quant_type = p.kind;
    // A group size of 0 selects per-channel scales.
    r.scale_mode        = p.group_size > 0 ? GroupWise : PerChannel;
    r.activation        = Identity;
    r.activation_dtype  = Fp16;
    DeviceRun run;
    // Only the launcher call sits inside the try. Upload failures throw the same exception type,
    // and inside it they would be mistaken for a refusal.
    try {
        weight_only_batched_gemv_launcher(r, nullptr);
    }
    catch (const std::runtime_error& e) {
        run.refusal = e.what();
    }
    // Kernels run asynchronously, so a fault inside one is reported here and not by the launch. It
    // is thrown, not stored as a refusal.
    const cudaError_t e = cudaDeviceSynchronize();
    if (e != cudaSuccess) {
        throw std::runtime_error(std::string("kernel failed: ") + cudaGetErrorString(e));
    }
    run.out = output.download();
    return run;
}

::testing::AssertionResult same_bits(const std::vector<__half>& got, const std::vector<__half>& expect)
{
    // Checked first because the loop indexes both vectors by the length of the first.
    if (got.size() != expect.size()) {
        return ::testing::AssertionFailure() << got.size() << " outputs, expected " << expect.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        // Comparing bits tells +0 from -0 and lets identical NaNs match, neither of which a float
        // comparison does.
        if (bits(got[i]) != bits(expect[i])) {
            return ::testing::AssertionFailure() << "output " << i << ": 0x" << std::hex << bits(got[i]) << " ("
                                                 << h2f(got[i]) << "), expected 0x" << bits(expect[i]) << " ("
                                                 << h2f(expect[i]) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

class GemvGpu: public ::testing::Test {
protected:
    void SetUp() override
    {
        int               count = 0;
        const cudaError_t e     = cudaGetDeviceCount(&count);
        // A failed query and a count of zero both skip. Skipping in SetUp keeps the test body from
        // running.
        if (e != cudaSuccess || count == 0) {
            (void)cudaGetLastError();
            GTEST_SKIP() << "no CUDA GPU on this machine: kernels compile and link here but cannot run ("
                         << cudaGetErrorString(e) << ")";
        }
    }
};

// Finds the entry by linear search and throws if there is none, so a wrong combination cannot pass
// unnoticed.
const NamedConfig& config_of(WeightOnlyQuantType kind, bool group, int rows)
{
    for (const NamedConfig& c : kConfigs) {
        if (c.kind == kind && c.group == group && c.rows == rows) {
            return c;
        }
    }
    throw std::logic_error("no such configuration");
}

// The four kernels that w8_a16_gemm reaches: int8, per-channel, one to four rows.
TEST_F(GemvGpu, OperatorKernelsAreBitExact)
{
    struct Shape {
        int n, k;
    };
    for (const Shape s : {Shape{4, 64}, Shape{1024, 4096}, Shape{512, 11008}, Shape{4096, 1024}}) {
        for (int rows = 1; rows <= 4; ++rows) {
            Options o;
            o.kind          = Int8b;
            o.rows          = rows;
            o.n             = s.n;
            o.k             = s.k;
            // Derived from the shape, so a failing case can be reproduced: n 4, k 64 and one row
            // give 28 + 64 + 1 = 93.
            o.seed          = static_cast<unsigned>(s.n * 7 + s.k + rows);
            const Problem p = random_problem(o);
            const auto    run = run_on_device(p, rows, rows);
            // A refused launch would leave only sentinels, so the test stops here before comparing
            // outputs.
            ASSERT_EQ(run.refusal, "");
            EXPECT_TRUE(same_bits(run.out, emulate(p, config_of(Int8b, false, rows).cfg)))
                << "rows " << rows << " n " << s.n << " k " << s.k;
        }
    }
}

// Every configuration, with group sizes, zero points, bias and activation scales.
TEST_F(GemvGpu, OtherKernelsAreBitExact)
{
    unsigned seed = 100;
    for (const NamedConfig& c : kConfigs) {
        // n is set to 16 times this below, which keeps it a whole multiple of the coverage.
        const int coverage = c.cfg.tiles * interleave_of(c.kind);
        struct Variant {
            int  group;
            bool zeros, bias, ascale;
        };
        std::vector<Variant> variants;
        if (c.group) {
            for (int v = 0; v < 8; ++v) {
                // The low three bits of v run through all combinations of group size, zero points
                // and bias, while activation scales join at v = 0, 3 and 6. For example, v = 6
                // gives group 64 with all three operands, and v = 5 gives group 128 with bias
                // alone.
                variants.push_back({v % 2 ? 128 : 64, (v & 2) != 0, (v & 4) != 0, v % 3 == 0});
            }
        }
        else {
            variants = {{0, false, false, false}, {0, false, false, true}};
        }
        for (const Variant& v : variants) {
            Options o;
            o.kind          = c.kind;
            o.rows          = c.rows;
            o.n             = 16 * coverage;
            // 2304 is 36 x 64 and 18 x 128, so k divides evenly by both group sizes.
            o.k             = 2048 + 256;
            o.group_size    = v.group;
            o.zeros         = v.zeros;
            o.bias          = v.bias;
            o.ascale        = v.ascale;
            // Advances with each variant, so the data of a case depends on its position in the
            // iteration order.
            o.seed          = seed++;
            const Problem p = random_problem(o);
            const auto    run = run_on_device(p, c.rows, c.rows);
            ASSERT_EQ(run.refusal, "") << describe(c);
            EXPECT_TRUE(same_bits(run.out, emulate(p, c.cfg)))
                << describe(c) << " group " << v.group << " zeros " << v.zeros << " bias " << v.bias << " ascale "
                << v.ascale;
        }
    }
}

// One nonzero input row of k at a time: each position of a row block lands
// on its own weights (exact: power-of-two scales, small integers).
TEST_F(GemvGpu, SingleNonzeroRowsProveTheRowOrder)
{
    for (const NamedConfig& c : kConfigs) {
        // The last two values are 89 and 137, which fall in the second and third stretch of 64
        // rows.
        for (int r : {1, 8, 9, 17, 25, 64 + 25, 128 + 9}) {
            const Problem p   = single_row_problem(c, r, 192);
            const auto    run = run_on_device(p, c.rows, c.rows);
            ASSERT_EQ(run.refusal, "") << describe(c);
            for (int b = 0; b < p.rows; ++b) {
                for (int j = 0; j < p.n; ++j) {
                    ASSERT_EQ(h2f(run.out[static_cast<size_t>(b) * p.n + j]), single_row_expected(p, r, b, j))
                        << describe(c) << " r " << r << " b " << b << " j " << j;
                }
            }
        }
    }
}

// Three rows into a four-row buffer: the fourth row is never written. The
// per-channel kernels never read the zero-point and bias pointers they are given.
TEST_F(GemvGpu, WritesOnlyItsRowsAndReadsOnlyItsOperands)
{
    Options o;
    o.kind          = Int8b;
    o.rows          = 3;
    o.n             = 256;
    o.k             = 512;
    const Problem p = random_problem(o);
    // Four rows are allocated but m is 3, so elements 768 to 1023 must still hold the sentinel.
    const auto    clean = run_on_device(p, 4, 3);
    ASSERT_EQ(clean.refusal, "");
    const auto expect = emulate(p, config_of(Int8b, false, 3).cfg);
    EXPECT_TRUE(same_bits(std::vector<__half>(clean.out.begin(), clean.out.begin() + 3 * 256), expect));
    for (int j = 0; j < 256; ++j) {
        EXPECT_EQ(bits(clean.out[3 * 256 + j]), kSentinel) << j;
    }
    // An address that would fault if it were read.
    const auto stray = run_on_device(p, 3, 3, reinterpret_cast<const void*>(uintptr_t{16}));
    // A kernel fault from reading the stray address would already have thrown at the synchronize
    // in run_on_device.
    ASSERT_EQ(stray.refusal, "");
    EXPECT_TRUE(same_bits(stray.out, expect));
}

// Refused records launch nothing: the output keeps its contents.
TEST_F(GemvGpu, RefusalsLeaveTheOutputUntouched)
{
    // rows sizes the problem and the output buffer, while m is what the record claims; they differ
    // only in the last case.
    struct Case {
        const char*         what;
        WeightOnlyQuantType kind;
        int                 rows, m, n, k, group;
        const char*         message;
    };
    const Case cases[] = {
        {"n past the last whole coverage", Int4b, 4, 4, 4100, 128, 0,
         "Weight only cuda kernel only supported n > 0 and n % 16 == 0, got n = 4100"},
        {"k not a multiple of the group", Int8b, 2, 2, 64, 192, 128,
         "Weight only cuda kernel only supported k % group_size == 0, got k = 192, group_size = 128"},
        {"m = 5", Int8b, 4, 5, 64, 64, 0, "Weight only cuda kernel only supported bs <= 4"},
    };
    for (const Case& c : cases) {
        Options o;
        o.kind       = c.kind;
        o.rows       = c.rows;
        o.n          = c.n - c.n % 4;
        o.k          = c.k;
        // The problem is generated with a group size that divides k: 192 is not a multiple of 128,
        // so 64 is used. The refused value is put back afterwards.
        o.group_size = c.group > 0 && c.k % c.group == 0 ? c.group : (c.group > 0 ? 64 : 0);
        Problem p    = random_problem(o);
        p.n          = c.n;
        p.group_size = c.group;
        p.weight.resize(processed_bytes(c.kind, c.n, c.k));
        // Resized to match the altered record, rounding the group count up: k = 192 with groups of
        // 128 gives 2 x 64 = 128 scales.
        p.scales.resize(c.group > 0 ? static_cast<size_t>((c.k + c.group - 1) / c.group) * c.n : c.n, f2h(1.f));
        const auto run = run_on_device(p, c.rows, c.m);
        // A launch that was not refused leaves this string empty and fails here too.
        EXPECT_EQ(run.refusal, c.message) << c.what;
        for (const __half h : run.out) {
            ASSERT_EQ(bits(h), kSentinel) << c.what;
        }
        // Confirms that the refusal left no CUDA error pending; the call also resets the error
        // state for the next case.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
    }
}

}  // namespace
