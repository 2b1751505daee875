// Warp-wide instructions as pure functions of the 32 lanes' registers: the
// fragment tables of mma.sync (m16n8k16 and m16n8k8, f16 x f16 + f32) and
// ldmatrix (m8n8, b16, x1/x2/x4, with and without .trans), and the arithmetic
// the host gives them. The shadow CUTLASS instructions gather the lanes'
// operands with hostexec::warp_gather and let each lane take its own result;
// the table tests check these functions against CuTe's layouts.
//
// Lane l: g = l / 4, t = l % 4. Fragment element v lives in 32-bit register
// v / 2, the even element in the low 16 bits.
//
// Summation convention of the tensor-core model (the hardware's order and
// intermediate precision are unspecified): d = c, then for k ascending
// d = fl32(d + a * b). The product of two fp16 values is exact in fp32 (11
// significant bits each), so only the additions round. The GEMM reference
// follows the same order; integer-valued data whose partial sums stay below
// 2^24 is exact in any order and so also matches a GPU bit for bit.
#pragma once

#include <cstdint>
#include <cstring>

namespace hostexec {
namespace ptx {

constexpr int kWarpSize = 32;

struct Coord {
    int row;
    int col;
};

/// fp16 bits to fp32, exactly (normals, subnormals, zeros, infinities, NaN).
inline float half_to_float(uint16_t h)
{
    uint32_t const sign     = uint32_t(h >> 15) << 31;
    uint32_t const exponent = (h >> 10) & 0x1f;
    uint32_t       mantissa = h & 0x3ff;
    uint32_t       bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    }
    else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    else if (mantissa == 0) {
        bits = sign;
    }
    else {
        // Subnormal: m * 2^-24, normalised.
        int e = 113;
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (uint32_t(e) << 23) | ((mantissa & 0x3ff) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

/// Element v of a register file of 32-bit words holding fp16 pairs.
inline uint16_t half_element(uint32_t const* regs, int v)
{
    return uint16_t(regs[v / 2] >> (16 * (v % 2)));
}

// ---------------------------------------------------------------------------
// mma.sync.aligned.m16n8kK.row.col.f32.f16.f16.f32, K = 16 (Ampere) or 8
// (Turing). A is 16 x K row-major, B is K x 8 column-major (Coord: row = k,
// col = n), C and D are 16 x 8.
// ---------------------------------------------------------------------------

template <int K>
struct MmaF32F16F16F32 {
    static_assert(K == 16 || K == 8, "m16n8k16 and m16n8k8 only");

    static constexpr int kM = 16;
    static constexpr int kN = 8;
    static constexpr int kK = K;
    static constexpr int kAElements = kM * kK / kWarpSize;  // 8 or 4
    static constexpr int kBElements = kK * kN / kWarpSize;  // 4 or 2
    static constexpr int kCElements = kM * kN / kWarpSize;  // 4

    /// One lane's operands, as the instruction takes them.
    struct Operands {
        uint32_t a[kAElements / 2];
        uint32_t b[kBElements / 2];
        float    c[kCElements];
    };

    static Coord a(int lane, int v)
    {
        int const g = lane / 4, t = lane % 4;
        if (K == 16) {
            return {g + 8 * ((v / 2) % 2), 2 * t + v % 2 + 8 * (v / 4)};
        }
        return {g + 8 * (v / 2), 2 * t + v % 2};
    }

    static Coord b(int lane, int v)
    {
        int const g = lane / 4, t = lane % 4;
        if (K == 16) {
            return {2 * t + v % 2 + 8 * (v / 2), g};
        }
        return {2 * t + v, g};
    }

    static Coord c(int lane, int v)
    {
        int const g = lane / 4, t = lane % 4;
        return {g + 8 * (v / 2), 2 * t + v % 2};
    }

    /// The whole operand matrices from the lanes' registers.
    struct Matrices {
        float A[kM][kK];
        float B[kK][kN];
        float C[kM][kN];
    };

    static void unpack(Operands const (&lanes)[kWarpSize], Matrices& m)
    {
        for (int l = 0; l < kWarpSize; ++l) {
            for (int v = 0; v < kAElements; ++v) {
                Coord const p     = a(l, v);
                m.A[p.row][p.col] = half_to_float(half_element(lanes[l].a, v));
            }
            for (int v = 0; v < kBElements; ++v) {
                Coord const p     = b(l, v);
                m.B[p.row][p.col] = half_to_float(half_element(lanes[l].b, v));
            }
            for (int v = 0; v < kCElements; ++v) {
                Coord const p     = c(l, v);
                m.C[p.row][p.col] = lanes[l].c[v];
            }
        }
    }

    /// D element (i, j) under the summation convention above.
    static float dot(Matrices const& m, int i, int j)
    {
        float d = m.C[i][j];
        for (int k = 0; k < kK; ++k) {
            float const p = m.A[i][k] * m.B[k][j];
            d             = d + p;
        }
        return d;
    }

    /// The D registers of one lane.
    static void lane_result(Matrices const& m, int lane, float (&d)[kCElements])
    {
        for (int v = 0; v < kCElements; ++v) {
            Coord const p = c(lane, v);
            d[v]          = dot(m, p.row, p.col);
        }
    }

    /// The D registers of every lane.
    static void run(Operands const (&lanes)[kWarpSize], float (&d)[kWarpSize][kCElements])
    {
        Matrices m;
        unpack(lanes, m);
        for (int l = 0; l < kWarpSize; ++l) {
            lane_result(m, l, d[l]);
        }
    }
};

using MmaM16N8K16 = MmaF32F16F16F32<16>;
using MmaM16N8K8  = MmaF32F16F16F32<8>;

// ---------------------------------------------------------------------------
// ldmatrix.sync.aligned.m8n8.xN[.trans].shared.b16: N 8 x 8 matrices of
// 16-bit elements; row r of matrix j is the 16 bytes at the address that
// lane 8 j + r gives (lanes 0-7 for x1, 0-15 for x2, all for x4).
// ---------------------------------------------------------------------------

template <int Count, bool Trans>
struct LdMatrix {
    static_assert(Count == 1 || Count == 2 || Count == 4, "x1, x2 or x4");

    static constexpr int kAddressLanes = 8 * Count;

    /// (row, column) of matrix `reg` that half `half` (0: low) of register
    /// `reg` of `lane` receives.
    static Coord element(int lane, int half)
    {
        if (Trans) {
            return {2 * (lane % 4) + half, lane / 4};
        }
        return {lane / 4, 2 * (lane % 4) + half};
    }

    static uint16_t load_element(void const* const (&rows)[kWarpSize], int matrix, Coord p)
    {
        uint16_t e;
        std::memcpy(&e, static_cast<char const*>(rows[8 * matrix + p.row]) + 2 * p.col, sizeof e);
        return e;
    }

    static void lane_result(void const* const (&rows)[kWarpSize], int lane, uint32_t (&d)[Count])
    {
        for (int j = 0; j < Count; ++j) {
            uint32_t const lo = load_element(rows, j, element(lane, 0));
            uint32_t const hi = load_element(rows, j, element(lane, 1));
            d[j]              = lo | (hi << 16);
        }
    }

    static void run(void const* const (&rows)[kWarpSize], uint32_t (&d)[kWarpSize][Count])
    {
        for (int l = 0; l < kWarpSize; ++l) {
            lane_result(rows, l, d[l]);
        }
    }
};

}  // namespace ptx
}  // namespace hostexec
