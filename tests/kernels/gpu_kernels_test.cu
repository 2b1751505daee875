// GPU tests of the int8 building blocks. Without a CUDA device every test
// is skipped with that reason; the unit is still compiled for every image,
// which is what the resource-report and PTX checks read.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "test_kernels.cuh"

namespace {

using dqt::half_t;

int device_sm() {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || count == 0) {
    cudaGetLastError();
    return 0;
  }
  int major = 0, minor = 0;
  cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0);
  cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, 0);
  return major * 10 + minor;
}

#define REQUIRE_GPU(sm)                                                          \
  do {                                                                           \
    sm = device_sm();                                                            \
    if (sm == 0)                                                                 \
      GTEST_SKIP() << "no CUDA GPU on this machine: kernels compile and link here but cannot run"; \
    if (sm < 75 || sm >= 90) GTEST_SKIP() << "no kernel image for SM " << sm;   \
  } while (0)

#define CHECK_CUDA(x) ASSERT_EQ((x), cudaSuccess) << #x

template <typename T>
struct DeviceBuffer {
  T* ptr = nullptr;
  size_t n = 0;
  explicit DeviceBuffer(std::vector<T> const& host) : n(host.size()) {
    cudaMalloc(&ptr, n * sizeof(T) + 16);
    cudaMemcpy(ptr, host.data(), n * sizeof(T), cudaMemcpyHostToDevice);
  }
  explicit DeviceBuffer(size_t count) : n(count) {
    cudaMalloc(&ptr, n * sizeof(T) + 16);
    cudaMemset(ptr, 0, n * sizeof(T));
  }
  ~DeviceBuffer() { cudaFree(ptr); }
  std::vector<T> get() const {
    std::vector<T> h(n);
    cudaMemcpy(h.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost);
    return h;
  }
};

/// Byte offset of weight (r, c) in the processed layout of SM 75 and later,
/// k rows: column pairs interleaved per 64-row tile, each 16-row group
/// stored as rows 0, 8, 1, 9, ... and the middle bytes of every word
/// exchanged.
size_t processed_offset(int r, int c, int k) {
  return size_t(c / 2) * 2 * k + 128 * (r / 64) + 64 * (c % 2) + 16 * ((r % 64) / 16) + 2 * (r % 8) + ((r % 16) / 8);
}

std::vector<uint8_t> process(std::vector<int> const& q, int k, int n) {
  std::vector<uint8_t> out(size_t(k) * n);
  for (int r = 0; r < k; ++r)
    for (int c = 0; c < n; ++c) out[processed_offset(r, c, k)] = uint8_t(q[size_t(r) * n + c] + 128);
  return out;
}

/// Packed int4, SM 75 and later: column quadruples interleaved per 64-row
/// tile (32 bytes each), each 32-row group in the order 0, 1, 8, 9, 16, 17,
/// 24, 25, 2, 3, ... with nibbles 0 to 7 of a word holding positions 0, 2,
/// 4, 6, 1, 3, 5, 7; stored + 8.
std::vector<uint8_t> process_int4(std::vector<int> const& q, int k, int n) {
  std::vector<uint8_t> out(size_t(k) * n / 2, 0);
  for (int r = 0; r < k; ++r)
    for (int c = 0; c < n; ++c) {
      size_t const byte = size_t(c / 4) * 2 * k + 128 * (r / 64) + 32 * (c % 4) + 16 * ((r % 64) / 32) +
                          4 * ((r % 8) / 2) + 2 * (r % 2) + (r % 32) / 16;
      out[byte] |= uint8_t((q[size_t(r) * n + c] + 8) << (4 * ((r / 8) % 2)));
    }
  return out;
}

TEST(GpuConverter, AllCodesOneThread) {
  int sm;
  REQUIRE_GPU(sm);
  // Word i: code i in byte 0, code 255 - i in byte 1, (i + 85) and (i + 170) in bytes 2, 3.
  std::vector<uint32_t> words(256);
  for (uint32_t i = 0; i < 256; ++i)
    words[i] = i | ((255 - i) << 8) | (((i + 85) & 255) << 16) | (((i + 170) & 255) << 24);
  DeviceBuffer<uint32_t> in(words), out(words.size() * 2);
  dqt::convert_words_kernel<<<1, 1>>>(in.ptr, out.ptr, int(words.size()));
  CHECK_CUDA(cudaDeviceSynchronize());
  auto const got = out.get();
  const int element_of_byte[4] = {0, 2, 1, 3};
  for (int i = 0; i < 256; ++i) {
    uint16_t h[4];
    std::memcpy(h, &got[2 * i], 8);
    for (int b = 0; b < 4; ++b) {
      int const code = (words[i] >> (8 * b)) & 255;
      EXPECT_EQ(h[element_of_byte[b]], half_t(float(code - 128)).raw()) << "word " << i << " byte " << b;
    }
  }
}

TEST(GpuConverter, Int4AllCodesInAllNibblesOneThread) {
  int sm;
  REQUIRE_GPU(sm);
  // Word i (0..127): nibble n holds (i + 3 n) mod 16, so every code meets
  // every nibble position.
  std::vector<uint32_t> words(128);
  for (uint32_t i = 0; i < 128; ++i) {
    uint32_t w = 0;
    for (uint32_t n = 0; n < 8; ++n) w |= ((i + 3 * n) & 15u) << (4 * n);
    words[i] = w;
  }
  DeviceBuffer<uint32_t> in(words), out(words.size() * 4);
  dqt::convert_int4_words_kernel<<<1, 1>>>(in.ptr, out.ptr, int(words.size()));
  CHECK_CUDA(cudaDeviceSynchronize());
  auto const got = out.get();
  const int element_of_nibble[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  for (int i = 0; i < 128; ++i) {
    uint16_t h[8];
    std::memcpy(h, &got[4 * i], 16);
    for (int n = 0; n < 8; ++n) {
      int const code = (words[i] >> (4 * n)) & 15;
      EXPECT_EQ(h[element_of_nibble[n]], half_t(float(code - 8)).raw()) << "word " << i << " nibble " << n;
    }
  }
}

// One warp, one 64 x 32 tile: a single nonzero weight q at (r, c) must reach
// exactly column c of every output row, scaled, through every k-group.
template <typename Gen>
void warp_single_weight_sweep() {
  constexpr int TM = Gen::WarpMma::Shape::kM;
  std::vector<half_t> A(TM * 64);
  for (int i = 0; i < TM; ++i)
    for (int kk = 0; kk < 64; ++kk) A[i * 64 + kk] = half_t(float(((i * 7 + kk * 3) % 9) - 4));
  std::vector<half_t> scales(32);
  for (int c = 0; c < 32; ++c) scales[c] = half_t(std::ldexp(1.0f, (c % 5) - 2));
  DeviceBuffer<half_t> dA(A), dS(scales);
  DeviceBuffer<float> dD(TM * 32);
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 32; ++c) {
      std::vector<uint8_t> tile(64 * 32, 0x80);
      int const q = ((r + c) % 2) ? -3 : 5;
      // Shared-memory order: column c's 64 bytes are its stored run.
      tile[c * 64 + processed_offset(r, 0, 64)] = uint8_t(q + 128);
      DeviceBuffer<uint8_t> dB(tile);
      dqt::warp_kgroups_kernel<Gen><<<1, 32>>>(dA.ptr, dB.ptr, dS.ptr, dD.ptr);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      auto const D = dD.get();
      for (int i = 0; i < TM; ++i)
        for (int j = 0; j < 32; ++j) {
          float const expect = (j == c) ? float(A[i * 64 + r]) * float(q) * float(scales[c]) : 0.0f;
          ASSERT_EQ(D[i * 32 + j], expect) << "weight at k " << r << " column " << c << ", output " << i << "," << j;
        }
    }
  }
}

TEST(GpuWarpMma, FragmentContractSingleWeight) {
  int sm;
  REQUIRE_GPU(sm);
  if (sm < 80) {
    warp_single_weight_sweep<dqt::Sm75<32>>();
  } else {
    warp_single_weight_sweep<dqt::Sm80<32, 2>>();
  }
}

// One CTA of the whole main loop against a host reference from the
// dequantized weights. Small integers and power-of-two scales keep every
// sum exact.
template <typename Gen>
void mainloop_case(int m, int n, int k) {
  using Mma = typename Gen::Mma;
  constexpr int TM = Mma::Shape::kM;
  std::mt19937 rng(1234 + m + n + k);
  std::vector<half_t> A(size_t(m) * std::max(k, 1));
  for (auto& a : A) a = half_t(float(int(rng() % 5) - 2));
  constexpr bool int4 = cutlass::sizeof_bits<typename Mma::IteratorB::Element>::value == 4;
  std::vector<int> q(size_t(std::max(k, 1)) * n);
  for (auto& v : q) v = int4 ? int(rng() % 16) - 8 : int(rng() % 256) - 128;
  std::vector<half_t> scales(n);
  for (int c = 0; c < n; ++c) scales[c] = half_t(std::ldexp(1.0f, int(rng() % 4) - 3));
  std::vector<uint8_t> B = k == 0 ? std::vector<uint8_t>(16, 0) : int4 ? process_int4(q, k, n) : process(q, k, n);

  DeviceBuffer<half_t> dA(A), dS(scales);
  DeviceBuffer<uint8_t> dB(B);
  DeviceBuffer<float> dD(TM * 128);
  int const smem = int(sizeof(typename Mma::SharedStorage));
  auto kernel = dqt::mainloop_kernel<Gen>;
  ASSERT_EQ(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, smem), cudaSuccess);
  kernel<<<1, 128, smem>>>(dA.ptr, dB.ptr, dS.ptr, dD.ptr, m, n, k);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  auto const D = dD.get();
  for (int i = 0; i < std::min(m, TM); ++i)
    for (int c = 0; c < std::min(n, 128); ++c) {
      double ref = 0;
      for (int kk = 0; kk < k; ++kk)
        ref += double(float(A[size_t(i) * k + kk])) * double(float(half_t(float(q[size_t(kk) * n + c]) * float(scales[c]))));
      ASSERT_EQ(D[i * 128 + c], float(ref)) << "m " << m << " n " << n << " k " << k << " at " << i << "," << c;
    }
}

TEST(GpuMainLoop, MatchesDequantizedReference) {
  int sm;
  REQUIRE_GPU(sm);
  struct Case {
    int m, n, k;
  };
  // Partial rows and columns, one tile, several tiles, an empty slice.
  const Case cases[] = {{32, 128, 64}, {20, 96, 192}, {5, 128, 320}, {32, 128, 0}};
  for (auto const& c : cases) {
    if (sm < 80) {
      mainloop_case<dqt::Sm75<32>>(c.m, c.n, c.k);
    } else {
      mainloop_case<dqt::Sm80<32, 2>>(c.m, c.n, c.k);
      mainloop_case<dqt::Sm80<32, 3>>(c.m, c.n, c.k);
      mainloop_case<dqt::Sm80<32, 4>>(c.m, c.n, c.k);
    }
  }
}

TEST(GpuMainLoop, Int4MatchesDequantizedReference) {
  int sm;
  REQUIRE_GPU(sm);
  struct Case {
    int m, n, k;
  };
  const Case cases[] = {{32, 128, 64}, {20, 96, 192}, {5, 128, 320}, {32, 128, 0}, {100, 128, 256}};
  for (auto const& c : cases) {
    if (sm < 80) {
      mainloop_case<dqt::Int4Sm75<32>>(c.m, c.n, c.k);
      mainloop_case<dqt::Int4Sm75<128>>(c.m, c.n, c.k);
    } else {
      mainloop_case<dqt::Int4Sm80<32, 3>>(c.m, c.n, c.k);
      mainloop_case<dqt::Int4Sm80<128, 4>>(c.m, c.n, c.k);
    }
  }
}

TEST(GpuMainLoop, TallTilesMatchTheReference) {
  int sm;
  REQUIRE_GPU(sm);
  // The largest register footprint: 128 accumulators per thread.
  if (sm < 80) {
    mainloop_case<dqt::Sm75<128>>(100, 128, 256);
  } else {
    mainloop_case<dqt::Sm80<128, 4>>(100, 128, 256);
    mainloop_case<dqt::Sm80<128, 4>>(128, 128, 64);
  }
}

TEST(GpuMainLoop, WeightsAreScaledInFp16BeforeTheMultiply) {
  int sm;
  REQUIRE_GPU(sm);
  // A = (1, -1, 0, ...), q(0) = 127, q(1) = 126, s = 1 + 2^-10: the weights
  // enter as 127.125 and 126.125, so the sum is exactly 1.0 (1.0009765625 if
  // scaled in fp32).
  int const m = 1, n = 128, k = 64;
  std::vector<half_t> A(k, half_t(0.0f));
  A[0] = half_t(1.0f);
  A[1] = half_t(-1.0f);
  std::vector<int> q(size_t(k) * n, 0);
  for (int c = 0; c < n; ++c) {
    q[c] = 127;
    q[n + c] = 126;
  }
  std::vector<half_t> scales(n, half_t::bitcast(0x3C01));
  DeviceBuffer<half_t> dA(A), dS(scales);
  DeviceBuffer<uint8_t> dB(process(q, k, n));
  DeviceBuffer<float> dD(32 * 128);
  if (sm < 80) {
    using Mma = dqt::Sm75<32>::Mma;
    dqt::mainloop_kernel<dqt::Sm75<32>><<<1, 128, sizeof(Mma::SharedStorage)>>>(dA.ptr, dB.ptr, dS.ptr, dD.ptr, m, n, k);
  } else {
    using Mma = dqt::Sm80<32, 2>::Mma;
    dqt::mainloop_kernel<dqt::Sm80<32, 2>><<<1, 128, sizeof(Mma::SharedStorage)>>>(dA.ptr, dB.ptr, dS.ptr, dD.ptr, m, n,
                                                                                  k);
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  auto const D = dD.get();
  for (int c = 0; c < n; ++c) EXPECT_EQ(D[c], 1.0f) << c;
}

TEST(GpuOutputOps, GeluWithinTheApproximateTanhError) {
  int sm;
  REQUIRE_GPU(sm);
  int const count = 1024;
  std::vector<float> acc(count);
  std::vector<half_t> bias(count);
  for (int i = 0; i < count; ++i) {
    acc[i] = -8.0f + 16.0f * float(i) / count;
    bias[i] = half_t(float((i % 5) - 2) * 0.25f);
  }
  DeviceBuffer<float> dA(acc);
  DeviceBuffer<half_t> dB(bias), dO(count);
  dqt::output_op_kernel<morwen::EpilogueOpBiasMwGelu><<<count / 8 / 64, 64>>>(dA.ptr, dB.ptr, dO.ptr, count);
  CHECK_CUDA(cudaDeviceSynchronize());
  auto const out = dO.get();
  for (int i = 0; i < count; ++i) {
    double const x = double(acc[i] + float(bias[i]));
    double const ref = 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
    // tanh.approx.f32: absolute error about 2^-10.7, times 0.5 |x|; then fp16 rounding.
    EXPECT_NEAR(float(out[i]), ref, 0.5 * std::abs(x) * 1e-3 + std::abs(ref) * 1e-3 + 1e-4) << x;
  }
}

// The primitives on the device against their host forms, on corner and
// random operands (the host forms themselves are checked against the
// instruction definitions in tests/cpp/test_inline_ptx.cc, exhaustively
// where the converters' operands allow).
TEST(GpuInlinePtx, DeviceFormsMatchTheHostForms) {
  int sm;
  REQUIRE_GPU(sm);
  namespace arch = cutlass::arch;
  std::vector<uint32_t> words = {0x00000000u, 0xffffffffu, 0x80008000u, 0x7c007c00u, 0xfc00fc00u, 0x7e017fffu,
                                 0x00010001u, 0x83ff03ffu, 0x7bff7bffu, 0x64806480u, 0x2c002c00u, 0xd480d480u,
                                 0x3c00bc00u, 0x807f00ffu};
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) words.push_back(rng());
  DeviceBuffer<uint32_t> d(1);
  DeviceBuffer<float> df(1);
  auto get = [](auto const& buffer) { return buffer.get()[0]; };
  for (size_t i = 0; i + 2 < words.size(); ++i) {
    uint32_t const a = words[i], b = words[i + 1], c = words[i + 2];
    dqt::prim_prmt_kernel<<<1, 1>>>(a, d.ptr);
    EXPECT_EQ(get(d), arch::host_prmt_b32(a, 0x64646464u, 0x5250u)) << std::hex << a;
    dqt::prim_lop3_kernel<<<1, 1>>>(a, d.ptr);
    EXPECT_EQ(get(d), arch::host_lop3_b32(a, 0x000f000fu, 0x64006400u, 0xeau)) << std::hex << a;
    dqt::prim_sub_f16x2_kernel<<<1, 1>>>(a, b, d.ptr);
    EXPECT_EQ(get(d), arch::host_sub_f16x2(a, b)) << std::hex << a << " " << b;
    dqt::prim_fma_rn_f16x2_kernel<<<1, 1>>>(a, b, c, d.ptr);
    EXPECT_EQ(get(d), arch::host_fma_rn_f16x2(a, b, c)) << std::hex << a << " " << b << " " << c;
    float fa, fb, fc;
    std::memcpy(&fa, &a, 4);
    std::memcpy(&fb, &b, 4);
    std::memcpy(&fc, &c, 4);
    auto bits = [](float f) { uint32_t u; std::memcpy(&u, &f, 4); return u; };
    dqt::prim_fma_rn_f32_kernel<<<1, 1>>>(fa, fb, fc, df.ptr);
    EXPECT_EQ(bits(get(df)), bits(arch::fma_rn_f32(fa, fb, fc))) << std::hex << a << " " << b << " " << c;
    dqt::prim_add_rn_f32_kernel<<<1, 1>>>(fa, fb, df.ptr);
    EXPECT_EQ(bits(get(df)), bits(arch::add_rn_f32(fa, fb))) << std::hex << a << " " << b;
    dqt::prim_mul_rn_f32_kernel<<<1, 1>>>(fa, fb, df.ptr);
    EXPECT_EQ(bits(get(df)), bits(arch::mul_rn_f32(fa, fb))) << std::hex << a << " " << b;
  }
  std::vector<uint8_t> bytes(32);
  for (int i = 0; i < 32; ++i) bytes[i] = uint8_t(3 * i + 1);
  DeviceBuffer<uint8_t> src(bytes);
  DeviceBuffer<uint4> dv(1);
  dqt::prim_ld_nc_kernel<<<1, 1>>>(src.ptr + 16, dv.ptr);
  uint4 const v = get(dv);
  uint4 const expect = arch::ld_global_nc_no_allocate_v4_u32(bytes.data() + 16);
  EXPECT_EQ(std::memcmp(&v, &expect, 16), 0);
  CHECK_CUDA(cudaDeviceSynchronize());
}

}  // namespace
