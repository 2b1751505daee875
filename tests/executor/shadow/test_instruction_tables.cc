// The host model of the warp instructions against CuTe's description of the
// same fragments (cute/atom/mma_traits_sm75.hpp, mma_traits_sm80.hpp,
// copy_traits_sm75.hpp), evaluated on the host: every (lane, register,
// element) of mma.sync and ldmatrix. A consistent swap inside one table
// would only permute k and could pass a GEMM test, so the tables are checked
// here on their own. The operands are packed through CuTe's layouts, never
// through the model's own tables.
#include <gtest/gtest.h>

#include <cute/atom/copy_traits_sm75.hpp>
#include <cute/atom/mma_traits_sm75.hpp>
#include <cute/atom/mma_traits_sm80.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cutlass/half.h"

// The model alone (include/ also holds the CUTLASS shadows, which this unit
// must not see).
#include "include/hostexec/ptx/warp_instructions.h"

namespace {

using hostexec::ptx::Coord;
using hostexec::ptx::kWarpSize;

uint16_t half_bits(float x)
{
    return cutlass::half_t(x).raw();
}

void set_half(uint32_t* regs, int v, uint16_t h)
{
    uint32_t& w = regs[v / 2];
    int const s = 16 * (v % 2);
    w           = (w & ~(0xffffu << s)) | (uint32_t(h) << s);
}

// ---------------------------------------------------------------------------
// mma.sync
// ---------------------------------------------------------------------------

/// The model of one instruction and the CuTe traits of the same instruction.
template <typename Model, typename Traits>
struct MmaPair {
    using M = Model;
    using T = Traits;
};

using Sm80Mma = MmaPair<hostexec::ptx::MmaM16N8K16, cute::MMA_Traits<cute::SM80_16x8x16_F32F16F16F32_TN>>;
using Sm75Mma = MmaPair<hostexec::ptx::MmaM16N8K8, cute::MMA_Traits<cute::SM75_16x8x8_F32F16F16F32_TN>>;

/// CuTe's (thread, value) -> (m, k), (n, k) and (m, n): column-major indices
/// into M x K, N x K and M x N.
template <typename Pair>
Coord cute_a(int lane, int v)
{
    int const idx = typename Pair::T::ALayout{}(lane, v);
    return {idx % Pair::M::kM, idx / Pair::M::kM};
}
template <typename Pair>
Coord cute_b(int lane, int v)  // as (k, n), the model's convention
{
    int const idx = typename Pair::T::BLayout{}(lane, v);
    return {idx / Pair::M::kN, idx % Pair::M::kN};
}
template <typename Pair>
Coord cute_c(int lane, int v)
{
    int const idx = typename Pair::T::CLayout{}(lane, v);
    return {idx % Pair::M::kM, idx / Pair::M::kM};
}

template <typename Pair>
void expect_tables_match_cute(char const* name)
{
    using M = typename Pair::M;
    static_assert(cute::size<0>(typename Pair::T::ALayout{}) == kWarpSize, "");
    static_assert(cute::size<1>(typename Pair::T::ALayout{}) == M::kAElements, "");
    static_assert(cute::size<1>(typename Pair::T::BLayout{}) == M::kBElements, "");
    static_assert(cute::size<1>(typename Pair::T::CLayout{}) == M::kCElements, "");
    for (int l = 0; l < kWarpSize; ++l) {
        for (int v = 0; v < M::kAElements; ++v) {
            Coord const got = M::a(l, v), want = cute_a<Pair>(l, v);
            EXPECT_TRUE(got.row == want.row && got.col == want.col)
                << name << " A lane " << l << " element " << v << ": (" << got.row << ", " << got.col
                << ") vs CuTe (" << want.row << ", " << want.col << ")";
        }
        for (int v = 0; v < M::kBElements; ++v) {
            Coord const got = M::b(l, v), want = cute_b<Pair>(l, v);
            EXPECT_TRUE(got.row == want.row && got.col == want.col)
                << name << " B lane " << l << " element " << v << ": k " << got.row << " n " << got.col
                << " vs CuTe k " << want.row << " n " << want.col;
        }
        for (int v = 0; v < M::kCElements; ++v) {
            Coord const got = M::c(l, v), want = cute_c<Pair>(l, v);
            EXPECT_TRUE(got.row == want.row && got.col == want.col)
                << name << " C lane " << l << " element " << v;
        }
    }
}

TEST(InstructionTables, MmaFragmentsMatchCuTe)
{
    expect_tables_match_cute<Sm80Mma>("m16n8k16");
    expect_tables_match_cute<Sm75Mma>("m16n8k8");
}

/// Dense matrices of one instruction.
template <typename M>
struct Dense {
    float A[M::kM][M::kK] = {};
    float B[M::kK][M::kN] = {};
    float C[M::kM][M::kN] = {};
};

/// Packs through CuTe's layouts, runs the model, reads D through CuTe's.
template <typename Pair>
void run_through_cute(Dense<typename Pair::M> const& x, float (&D)[Pair::M::kM][Pair::M::kN])
{
    using M = typename Pair::M;
    typename M::Operands lanes[kWarpSize];
    std::memset(lanes, 0, sizeof lanes);
    for (int l = 0; l < kWarpSize; ++l) {
        for (int v = 0; v < M::kAElements; ++v) {
            Coord const p = cute_a<Pair>(l, v);
            set_half(lanes[l].a, v, half_bits(x.A[p.row][p.col]));
        }
        for (int v = 0; v < M::kBElements; ++v) {
            Coord const p = cute_b<Pair>(l, v);
            set_half(lanes[l].b, v, half_bits(x.B[p.row][p.col]));
        }
        for (int v = 0; v < M::kCElements; ++v) {
            Coord const p = cute_c<Pair>(l, v);
            lanes[l].c[v] = x.C[p.row][p.col];
        }
    }
    float d[kWarpSize][M::kCElements];
    M::run(lanes, d);
    for (int l = 0; l < kWarpSize; ++l) {
        for (int v = 0; v < M::kCElements; ++v) {
            Coord const p   = cute_c<Pair>(l, v);
            D[p.row][p.col] = d[l][v];
        }
    }
}

/// One-hot A (i, k) times a B of distinct small integers: D row i is B's
/// row k plus C, every other row is C. Then the same with B one-hot. Each
/// position of each operand is thus read as the element CuTe says it is.
template <typename Pair>
void expect_one_hot_products(char const* name)
{
    using M = typename Pair::M;
    for (int pass = 0; pass < 2; ++pass) {
        bool const one_hot_a = pass == 0;
        int const  rows      = one_hot_a ? M::kM : M::kK;
        int const  cols      = one_hot_a ? M::kK : M::kN;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                Dense<M> x;
                for (int i = 0; i < M::kM; ++i)
                    for (int j = 0; j < M::kN; ++j) x.C[i][j] = float(1000 * (i + 1) + j);
                if (one_hot_a) {
                    x.A[r][c] = 1.0f;
                    for (int k = 0; k < M::kK; ++k)
                        for (int j = 0; j < M::kN; ++j) x.B[k][j] = float(8 * k + j + 1);
                }
                else {
                    x.B[r][c] = 1.0f;
                    for (int i = 0; i < M::kM; ++i)
                        for (int k = 0; k < M::kK; ++k) x.A[i][k] = float(16 * i + k + 1);
                }
                float D[M::kM][M::kN];
                run_through_cute<Pair>(x, D);
                for (int i = 0; i < M::kM; ++i) {
                    for (int j = 0; j < M::kN; ++j) {
                        float want = x.C[i][j];
                        if (one_hot_a && i == r) want += x.B[c][j];
                        if (!one_hot_a && j == c) want += x.A[i][r];
                        ASSERT_EQ(D[i][j], want) << name << (one_hot_a ? " one-hot A (" : " one-hot B (") << r
                                                 << ", " << c << "), D (" << i << ", " << j << ")";
                    }
                }
            }
        }
    }
}

TEST(InstructionTables, OneHotMmaReadsEachOperandPositionAsCuTeLaysItOut)
{
    expect_one_hot_products<Sm80Mma>("m16n8k16");
    expect_one_hot_products<Sm75Mma>("m16n8k8");
}

/// Random fp16 operands: the model equals a dense product under the stated
/// convention (d = c, then d = fl32(d + a b) for k ascending).
template <typename Pair>
void expect_sequential_sum(uint32_t seed)
{
    using M = typename Pair::M;
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    Dense<M>                              x;
    for (auto& row : x.A)
        for (float& e : row) e = float(cutlass::half_t(u(rng)));
    for (auto& row : x.B)
        for (float& e : row) e = float(cutlass::half_t(u(rng)));
    for (auto& row : x.C)
        for (float& e : row) e = u(rng) * 1000.0f;
    float D[M::kM][M::kN];
    run_through_cute<Pair>(x, D);
    for (int i = 0; i < M::kM; ++i) {
        for (int j = 0; j < M::kN; ++j) {
            float d = x.C[i][j];
            for (int k = 0; k < M::kK; ++k) {
                float const p = x.A[i][k] * x.B[k][j];
                d             = d + p;
            }
            ASSERT_EQ(D[i][j], d) << "(" << i << ", " << j << ")";
        }
    }
}

TEST(InstructionTables, MmaSumsInKOrderFromTheAccumulator)
{
    expect_sequential_sum<Sm80Mma>(1);
    expect_sequential_sum<Sm75Mma>(2);

    // 2^24 + 1 + 1: added one by one each 1 rounds away (ties to even);
    // summed first, the products would give 2^24 + 2.
    Dense<hostexec::ptx::MmaM16N8K16> x;
    x.C[3][5] = 16777216.0f;
    x.A[3][0] = x.A[3][1] = 1.0f;
    x.B[0][5] = x.B[1][5] = 1.0f;
    float D[16][8];
    run_through_cute<Sm80Mma>(x, D);
    EXPECT_EQ(D[3][5], 16777216.0f);
}

TEST(InstructionTables, HalfToFloatIsExact)
{
    for (uint32_t h = 0; h < 0x10000; ++h) {
        float const want = float(cutlass::half_t::bitcast(uint16_t(h)));
        float const got  = hostexec::ptx::half_to_float(uint16_t(h));
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got)) << std::hex << h;
        }
        else {
            uint32_t a, b;
            std::memcpy(&a, &want, 4);
            std::memcpy(&b, &got, 4);
            ASSERT_EQ(a, b) << std::hex << h;
        }
    }
}

// ---------------------------------------------------------------------------
// ldmatrix
// ---------------------------------------------------------------------------

/// CuTe's source layout gives, per bit of the loaded block, the address lane
/// and the bit in its 16-byte row; the destination layout gives, per (lane,
/// value bit), the bit of the block. The model must deliver exactly that.
template <int Count, bool Trans, typename CopyOp>
void expect_ldmatrix_matches_cute(char const* name)
{
    using Model  = hostexec::ptx::LdMatrix<Count, Trans>;
    using Traits = cute::Copy_Traits<CopyOp>;
    typename Traits::SrcLayout src;
    typename Traits::DstLayout dst;
    static_assert(cute::size<1>(typename Traits::SrcLayout{}) == 128, "one 16-byte row per address lane");
    static_assert(cute::size<1>(typename Traits::DstLayout{}) == 32 * Count, "Count registers per lane");

    // bit of the block -> (address lane, bit of its row); lanes past the
    // address lanes alias the first ones (stride 0) and are skipped.
    int const        block_bits = 128 * Model::kAddressLanes;
    std::vector<int> src_lane(block_bits, -1), src_bit(block_bits, -1);
    for (int s = 0; s < Model::kAddressLanes; ++s) {
        for (int b = 0; b < 128; ++b) {
            int const bit = src(s, b);
            ASSERT_LT(bit, block_bits);
            src_lane[bit] = s;
            src_bit[bit]  = b;
        }
    }

    std::mt19937             rng(Count * 2 + Trans);
    std::vector<uint8_t>     memory(kWarpSize * 32);
    void const*              rows[kWarpSize];
    for (auto& byte : memory) byte = uint8_t(rng());
    for (int l = 0; l < kWarpSize; ++l) {
        // Rows scattered in reverse order, 32 bytes apart: nothing in the
        // model may assume consecutive rows.
        rows[l] = memory.data() + 32 * (kWarpSize - 1 - l);
    }
    uint32_t d[kWarpSize][Count];
    Model::run(rows, d);

    for (int l = 0; l < kWarpSize; ++l) {
        for (int v = 0; v < 32 * Count; ++v) {
            int const bit = dst(l, v);
            ASSERT_GE(src_lane[bit], 0);
            uint8_t const* row  = static_cast<uint8_t const*>(rows[src_lane[bit]]);
            int const      want = (row[src_bit[bit] / 8] >> (src_bit[bit] % 8)) & 1;
            int const      got  = (d[l][v / 32] >> (v % 32)) & 1;
            ASSERT_EQ(got, want) << name << " lane " << l << " register " << v / 32 << " bit " << v % 32;
        }
    }
}

TEST(InstructionTables, LdMatrixMatchesCuTe)
{
    expect_ldmatrix_matches_cute<1, false, cute::SM75_U32x1_LDSM_N>("x1");
    expect_ldmatrix_matches_cute<2, false, cute::SM75_U32x2_LDSM_N>("x2");
    expect_ldmatrix_matches_cute<4, false, cute::SM75_U32x4_LDSM_N>("x4");
    expect_ldmatrix_matches_cute<1, true, cute::SM75_U16x2_LDSM_T>("x1.trans");
    expect_ldmatrix_matches_cute<2, true, cute::SM75_U16x4_LDSM_T>("x2.trans");
    expect_ldmatrix_matches_cute<4, true, cute::SM75_U16x8_LDSM_T>("x4.trans");
}

}  // namespace
