// Host model of the batched GEMV: a bit-exact emulation of the kernel's
// reads and summation order (for expected outputs), an independent encoder of
// the processed weight layout from its closed form, and a double-precision
// reference. Shared by the host tests and the GPU tests.
#pragma once

#include <cuda_fp16.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "weight_only_gemv/common.h"
#include "weight_only_gemv/details.h"

namespace gemvtest {

using varnel::kernels::Int4b;
using varnel::kernels::Int8b;
using varnel::kernels::WeightOnlyQuantType;

// Widening is exact: every fp16 value has an fp32 equal.
inline float h2f(__half h)
{
    return __half2float(h);
}

// Rounds to the nearest fp16 value. The emulation narrows only its final sums this way, so
// intermediate results keep fp32 precision.
inline __half f2h(float f)
{
    return __float2half_rn(f);
}

inline uint16_t bits(__half h)
{
    return varnel::kernels::half_bits(h);
}

// Columns that share one column tile. Either way a tile holds 2 bytes per row of k: 2 one-byte
// codes or 4 half-byte codes, which is the stride of 2 x k bytes used below.
inline int interleave_of(WeightOnlyQuantType kind)
{
    return kind == Int4b ? 4 : 2;
}

// One problem in host memory. Codes q[r][j] are the signed weight values
// (row r of k, column j of n); `weight` is their processed layout.
struct Problem {
    // The defaults describe int8 with per-channel scales. Optional vectors signal absence by being
    // empty, so they must be left empty and not filled with neutral values.
    WeightOnlyQuantType kind = Int8b;
    int                 rows = 1;
    int                 n    = 0;
    int                 k    = 0;
    int                 group_size = 0;  // 0: per-channel scales
    std::vector<int>     codes;          // k * n, row-major
    std::vector<uint8_t> weight;         // processed bytes
    std::vector<__half>  scales;         // n, or (k / group_size) * n
    std::vector<__half>  zero_points;    // empty: none
    std::vector<__half>  input;          // rows * k
    std::vector<__half>  activation_scales;  // empty: none, else k
    std::vector<__half>  bias;           // empty: none, else n

    // The index is widened before multiplying, so a large k x n does not overflow int.
    int code(int r, int j) const { return codes[static_cast<size_t>(r) * n + j]; }
};

// ---- the processed layout from its closed form (independent of the kernel's walk) ----
inline size_t processed_bytes(WeightOnlyQuantType kind, int n, int k)
{
    return kind == Int8b ? static_cast<size_t>(n) * k : static_cast<size_t>(n) * k / 2;
}

// Places each code by formula, without the walk used by emulate, so the two can check each other.
// Needs k to be a multiple of 64 and n a multiple of the interleave; otherwise the offsets run
// past a tile. A 64-row block of a tile takes 128 bytes, split into 16-byte chunks that each
// belong to one column.
inline std::vector<uint8_t> encode_processed(WeightOnlyQuantType kind, const std::vector<int>& codes, int n, int k)
{
    std::vector<uint8_t> out(processed_bytes(kind, n, k), 0);
    const size_t         R = static_cast<size_t>(k);
    for (int r = 0; r < k; ++r) {
        for (int c = 0; c < n; ++c) {
            const int q = codes[static_cast<size_t>(r) * n + c];
            if (kind == Int8b) {
                // For k = 128, row 70 of column 3 lands at 256 (tile 1) + 128 (row block 1) + 64
                // (second column) + 12 (word 3) = byte 460. Rows r and r + 8 of a chunk are
                // neighbouring bytes.
                const size_t byte = 2 * R * (c / 2) + 128 * (r / 64) + 64 * (c % 2) + 16 * ((r % 64) / 16)
                                    + 4 * ((r % 8) / 2) + 2 * (r % 2) + (r % 16) / 8;
                // Codes are stored with an offset of 128, so -128 becomes 0 and 127 becomes 255.
                out[byte] = static_cast<uint8_t>((q + 128) & 0xff);
            }
            else {
                // A chunk now spans 32 rows, with rows 8 apart sharing a byte: rows 1 and 9 of
                // column 0 are the low and high nibble of byte 2.
                const size_t byte = 2 * R * (c / 4) + 128 * (r / 64) + 32 * (c % 4) + 16 * ((r % 64) / 32)
                                    + 4 * ((r % 8) / 2) + 2 * (r % 2) + (r % 32) / 16;
                const uint8_t nib = static_cast<uint8_t>((q + 8) & 0xf);
                // Two codes share this byte and are written at different times, so each write
                // masks in its own nibble and keeps the other.
                if ((r / 8) % 2 == 0) {
                    out[byte] = static_cast<uint8_t>((out[byte] & 0xf0) | nib);
                }
                else {
                    out[byte] = static_cast<uint8_t>((out[byte] & 0x0f) | (nib << 4));
                }
            }
        }
    }
    return out;
}

// ---- the kernel's walk ----------------------------------------------------------------
struct Config {
    // The emulation needs threads to be a multiple of 32, since it reduces whole warps.
    int tiles;    // ColumnTilesPerBlock
    int threads;  // ThreadsPerBlock
};

// Word w of chunk h of column tile g, as the kernel loads it (little-endian).
inline uint32_t chunk_word(const std::vector<uint8_t>& weight, int k, int g, int h, int w)
{
    // Tile g starts at 2 x k x g and its chunks are 16 bytes each. The memcpy reads the word
    // without alignment or aliasing trouble, and matches the kernel's value on a little-endian
    // host.
    const size_t off = static_cast<size_t>(g) * 2 * k + 16 * static_cast<size_t>(h) + 4 * w;
    uint32_t     v;
    std::memcpy(&v, weight.data() + off, 4);
    return v;
}

// A word holds several pairs of codes. The pair index moves by 8 rows and the half picks the even
// or odd row of two neighbours, which is how read_codes and emulate compute their row.
inline float decoded(WeightOnlyQuantType kind, uint32_t word, int pair, int half)
{
    const uint32_t p = kind == Int8b ? varnel::kernels::decode_int8_pair(word, pair)
                                     : varnel::kernels::decode_int4_pair(word, pair);
    return half ? varnel::kernels::detail::pair_hi(p) : varnel::kernels::detail::pair_lo(p);
}

// Calls fn(row, column, decoded code) for every weight the kernel reads, in
// the walk of one thread of one block: chunks h = t, t + threads, ...
template <typename Fn>
void walk_thread(const Problem& p, const Config& cfg, int block, int t, int tile, Fn&& fn)
{
    // Eight threads share a 64-row block, one 16-byte chunk each. Runs of 4 threads for int8, or 2
    // for int4, read the same column at different rows: int8 thread 5 has slot 5, hence column 1
    // and row block 1.
    const int I          = interleave_of(p.kind);
    const int per_run    = 8 / I;
    const int slot       = t % 8;
    const int column     = slot / per_run;
    const int row_blk    = slot % per_run;
    const int row_chunk  = p.kind == Int8b ? 16 : 32;
    // A tile of 2 x k bytes holds k / 8 chunks. Threads at or above that number make no call and
    // contribute zero: with k = 64 only threads 0 to 7 read anything.
    const int chunks     = p.k / 8;
    const int g          = block * cfg.tiles + tile;
    // The stride must be a multiple of 8, so that h % 8 stays equal to the slot and the column and
    // row block stay valid for every chunk.
    for (int h = t; h < chunks; h += cfg.threads) {
        // Continuing with int8 thread 5: chunk 5 begins at row 16, and its bytes 80 to 95 are
        // where encode_processed puts rows 16 to 31 of the second column.
        const int row0 = (h / 8) * 64 + row_blk * row_chunk;
        // The callback receives the chunk index, the first row of that chunk and the column within
        // the whole matrix; it loads and decodes the words itself.
        fn(h, row0, g * I + column);
    }
}

// Codes as the kernel's reads decode them: q[r][j] for the whole matrix.
inline std::vector<int> read_codes(const Problem& p, const Config& cfg)
{
    // INT32_MIN is outside the code range, so a position the walk never reached stands out in a
    // comparison.
    std::vector<int> q(static_cast<size_t>(p.k) * p.n, INT32_MIN);
    const int        I        = interleave_of(p.kind);
    const int        coverage = cfg.tiles * I;
    // Groups of 8 rows in one chunk: 2 for int8, 4 for int4.
    const int        vectors  = (p.kind == Int8b ? 16 : 32) / 8;
    // Only whole blocks are walked, so n has to be a multiple of the coverage for every column to
    // be read.
    for (int x = 0; x < p.n / coverage; ++x) {
        for (int t = 0; t < cfg.threads; ++t) {
            for (int c = 0; c < cfg.tiles; ++c) {
                walk_thread(p, cfg, x, t, c, [&](int h, int row0, int j) {
                    for (int i = 0; i < vectors; ++i) {
                        for (int w = 0; w < 4; ++w) {
                            const uint32_t word = chunk_word(p.weight, p.k, x * cfg.tiles + c, h, w);
                            for (int half = 0; half < 2; ++half) {
                                // The last int8 read of chunk 0 has i = 1, w = 3 and half = 1,
                                // which gives row 8 + 6 + 1 = 15.
                                const int r = row0 + 8 * i + 2 * w + half;
                                q[static_cast<size_t>(r) * p.n + j] = static_cast<int>(decoded(p.kind, word, i, half));
                            }
                        }
                    }
                });
            }
        }
    }
    return q;
}

// The kernel's arithmetic, operation for operation. Returns rows * n outputs.
inline std::vector<__half> emulate(const Problem& p, const Config& cfg)
{
    using varnel::kernels::gemv_add;
    using varnel::kernels::gemv_fma;
    using varnel::kernels::gemv_mul;
    // Each block runs four stages: every thread accumulates its chunks, lanes are summed within a
    // warp, warps are summed in order, and the total is scaled or biased. Floating-point addition
    // is not associative, so moving any of these sums changes output bits.
    const int  I        = interleave_of(p.kind);
    const int  coverage = cfg.tiles * I;
    const int  warps    = cfg.threads / 32;
    const int  per_run  = 8 / I;
    const int  vectors  = (p.kind == Int8b ? 16 : 32) / 8;
    const bool zeros    = !p.zero_points.empty();
    const bool ascale   = !p.activation_scales.empty();
    const bool group    = p.group_size > 0;
    std::vector<__half> out(static_cast<size_t>(p.rows) * p.n, f2h(0.f));

    for (int x = 0; x < p.n / coverage; ++x) {
        // acc[t][c][b]
        std::vector<float> acc(static_cast<size_t>(cfg.threads) * cfg.tiles * p.rows, 0.f);
        // One accumulator per thread, tile and input row. As no two threads share one, the order
        // of the thread loop has no effect; the order of chunks within a thread does.
        auto at = [&](int t, int c, int b) -> float& {
            return acc[(static_cast<size_t>(t) * cfg.tiles + c) * p.rows + b];
        };
        for (int t = 0; t < cfg.threads; ++t) {
            for (int c = 0; c < cfg.tiles; ++c) {
                walk_thread(p, cfg, x, t, c, [&](int h, int row0, int j) {
                    // The partial sums start at zero for each chunk and join the accumulator only
                    // at its end. Adding the terms directly to the accumulator would round
                    // differently.
                    std::vector<float> part(p.rows, 0.f), xsum(p.rows, 0.f);
                    for (int i = 0; i < vectors; ++i) {
                        for (int w = 0; w < 4; ++w) {
                            const uint32_t word = chunk_word(p.weight, p.k, x * cfg.tiles + c, h, w);
                            for (int half = 0; half < 2; ++half) {
                                const int   r = row0 + 8 * i + 2 * w + half;
                                const float q = decoded(p.kind, word, i, half);
                                for (int b = 0; b < p.rows; ++b) {
                                    float xv = h2f(p.input[static_cast<size_t>(b) * p.k + r]);
                                    // The activation scale is applied before the input enters
                                    // either sum, so the zero-point term sees the scaled input as
                                    // well.
                                    if (ascale) {
                                        xv = gemv_mul(xv, h2f(p.activation_scales[r]));
                                    }
                                    if (zeros) {
                                        xsum[b] = gemv_add(xsum[b], xv);
                                    }
                                    part[b] = gemv_fma(xv, q, part[b]);
                                }
                            }
                        }
                    }
                    for (int b = 0; b < p.rows; ++b) {
                        // Group-wise, the sum of x * (q * s + z) is split into s times the sum of
                        // x * q plus z times the sum of x. One group index serves the whole chunk,
                        // so group_size must be a multiple of the chunk's 16 or 32 rows: with
                        // groups of 64, row0 = 80 uses group 1.
                        if (group) {
                            const size_t g = static_cast<size_t>(row0 / p.group_size) * p.n + j;
                            at(t, c, b)    = gemv_fma(part[b], h2f(p.scales[g]), at(t, c, b));
                            if (zeros) {
                                at(t, c, b) = gemv_fma(xsum[b], h2f(p.zero_points[g]), at(t, c, b));
                            }
                        }
                        else {
                            // With a single scale per column, scaling can wait until all rows are
                            // summed.
                            at(t, c, b) = gemv_add(at(t, c, b), part[b]);
                        }
                    }
                });
            }
        }
        // Warp butterflies, then the block's sum over warps in warp order.
        std::vector<float> warp_sums(static_cast<size_t>(p.rows) * coverage * warps, 0.f);
        for (int wp = 0; wp < warps; ++wp) {
            for (int c = 0; c < cfg.tiles; ++c) {
                for (int b = 0; b < p.rows; ++b) {
                    float v[32];
                    for (int l = 0; l < 32; ++l) {
                        v[l] = at(wp * 32 + l, c, b);
                    }
                    std::vector<int> masks;
                    // The masks stay below the run length, then skip to 8 and 16: int8 uses 1, 2,
                    // 8, 16 and int4 uses 1, 8, 16. The skipped lane bits select the column, and
                    // summing across them would mix columns.
                    for (int m = 1; m < per_run; m <<= 1) {
                        masks.push_back(m);
                    }
                    masks.push_back(8);
                    masks.push_back(16);
                    for (int m : masks) {
                        // All lanes exchange their old values at once, so the results go to a
                        // second array; updating v in place would feed new sums to later lanes.
                        float nv[32];
                        for (int l = 0; l < 32; ++l) {
                            nv[l] = gemv_add(v[l], v[l ^ m]);
                        }
                        std::memcpy(v, nv, sizeof(v));
                    }
                    for (int l = 0; l < 8; ++l) {
                        // After the exchanges every lane of a run holds its column's warp total,
                        // so the first lane is enough: lanes 0 and 4 for int8, lanes 0, 2, 4 and 6
                        // for int4.
                        if (l % per_run == 0) {
                            const int col = c * I + l / per_run;
                            warp_sums[(static_cast<size_t>(b) * coverage + col) * warps + wp] = v[l];
                        }
                    }
                }
            }
        }
        for (int b = 0; b < p.rows; ++b) {
            for (int col = 0; col < coverage; ++col) {
                const size_t s0  = (static_cast<size_t>(b) * coverage + col) * warps;
                // The sum starts from warp 0 and not from zero, then adds the other warps in
                // ascending order.
                float        sum = warp_sums[s0];
                for (int wp = 1; wp < warps; ++wp) {
                    sum = gemv_add(sum, warp_sums[s0 + wp]);
                }
                const int j = x * coverage + col;
                // The per-channel scale is applied once here, while group-wise scales are already
                // in the sum. The bias is added only in the group-wise case, and reference follows
                // the same rule.
                if (!group) {
                    sum = gemv_mul(sum, h2f(p.scales[j]));
                }
                else if (!p.bias.empty()) {
                    sum = gemv_add(sum, h2f(p.bias[j]));
                }
                out[static_cast<size_t>(b) * p.n + j] = f2h(sum);
            }
        }
    }
    return out;
}

// ---- reference and data ---------------------------------------------------------------
// Dequantized weight in double: q * scale (+ zero) with the group's values.
inline double dequantized(const Problem& p, int r, int j)
{
    // Group-wise scales are stored group by group with n values each: with groups of 64, row 70 of
    // column j uses entry n + j.
    const size_t g = p.group_size > 0 ? static_cast<size_t>(r / p.group_size) * p.n + j : static_cast<size_t>(j);
    double       w = static_cast<double>(p.code(r, j)) * h2f(p.scales[g]);
    if (!p.zero_points.empty()) {
        w += h2f(p.zero_points[g]);
    }
    return w;
}

struct Reference {
    // Both vectors are indexed b * n + j, like the emulated outputs.
    std::vector<double> value;      // rows * n
    std::vector<double> magnitude;  // sum of |terms|, for the fp32 error bound
};

// Works from the codes and not from the processed bytes, so an error in the layout shows up as a
// difference. The magnitude keeps the error bound meaningful under cancellation: terms 3 and -3
// give value 0 but magnitude 6.
inline Reference reference(const Problem& p)
{
    Reference ref{std::vector<double>(static_cast<size_t>(p.rows) * p.n, 0.0),
                  std::vector<double>(static_cast<size_t>(p.rows) * p.n, 0.0)};
    for (int b = 0; b < p.rows; ++b) {
        for (int j = 0; j < p.n; ++j) {
            double s = 0, m = 0;
            for (int r = 0; r < p.k; ++r) {
                double x = h2f(p.input[static_cast<size_t>(b) * p.k + r]);
                if (!p.activation_scales.empty()) {
                    x *= h2f(p.activation_scales[r]);
                }
                const double term = x * dequantized(p, r, j);
                s += term;
                m += std::fabs(term);
            }
            if (p.group_size > 0 && !p.bias.empty()) {
                s += h2f(p.bias[j]);
                m += std::fabs(h2f(p.bias[j]));
            }
            ref.value[static_cast<size_t>(b) * p.n + j]     = s;
            ref.magnitude[static_cast<size_t>(b) * p.n + j] = m;
        }
    }
    return ref;
}

struct Options {
    WeightOnlyQuantType kind       = Int8b;
    int                 rows       = 1;
    // n must be a multiple of the chosen configuration's coverage and k a multiple of 64, and of
    // group_size when that is set; nothing here checks it.
    int                 n          = 64;
    int                 k          = 64;
    int                 group_size = 0;
    bool                zeros      = false;
    bool                bias       = false;
    bool                ascale     = false;
    unsigned            seed       = 1;
};

// Random codes over the whole range, inputs in [-1, 1], scales in
// [1/64, 1/32], zero points in [-1/16, 1/16], activation scales in [0.5, 2].
inline Problem random_problem(const Options& o)
{
    Problem p;
    p.kind       = o.kind;
    p.rows       = o.rows;
    p.n          = o.n;
    p.k          = o.k;
    p.group_size = o.group_size;
    // One generator feeds all draws in sequence, so adding or reordering a draw changes every
    // value after it. Enabling zero points, for example, also changes the inputs for the same
    // seed.
    std::mt19937                          rng(o.seed);
    const int                             lo = o.kind == Int8b ? -128 : -8;
    const int                             hi = o.kind == Int8b ? 127 : 7;
    std::uniform_int_distribution<int>    code(lo, hi);
    std::uniform_real_distribution<float> unit(-1.f, 1.f);
    p.codes.resize(static_cast<size_t>(o.k) * o.n);
    for (auto& c : p.codes) {
        c = code(rng);
    }
    p.weight = encode_processed(o.kind, p.codes, o.n, o.k);
    // For k = 128 and groups of 64 there are 2 groups. The division rounds down, so a k that is
    // not a multiple would leave its last rows without scales.
    const size_t groups = o.group_size > 0 ? static_cast<size_t>(o.k / o.group_size) : 1;
    p.scales.resize(groups * o.n);
    for (auto& s : p.scales) {
        s = f2h((1.5f + 0.5f * unit(rng)) / 64.f);
    }
    if (o.zeros) {
        p.zero_points.resize(groups * o.n);
        for (auto& z : p.zero_points) {
            z = f2h(unit(rng) / 16.f);
        }
    }
    p.input.resize(static_cast<size_t>(o.rows) * o.k);
    for (auto& x : p.input) {
        x = f2h(unit(rng));
    }
    if (o.ascale) {
        p.activation_scales.resize(o.k);
        for (auto& a : p.activation_scales) {
            // The rounded draw gives an exponent of -1, 0 or 1 and the second factor lies between
            // 0.75 and 1.25, so the values range from 0.375 to 2.5.
            a = f2h(std::ldexp(1.f, static_cast<int>(std::lround(unit(rng)))) * (1.f + 0.25f * unit(rng)));
        }
    }
    if (o.bias) {
        p.bias.resize(o.n);
        for (auto& b : p.bias) {
            b = f2h(unit(rng));
        }
    }
    return p;
}

// ---- the launch configurations and readable data ---------------------------------------
struct NamedConfig {
    WeightOnlyQuantType kind;
    // Kind, scale mode and row count together identify an entry; cfg is what read_codes and
    // emulate take.
    bool                group;
    int                 rows;
    Config              cfg;
};

// The sixteen launch configurations (ColumnTilesPerBlock, ThreadsPerBlock).
inline const NamedConfig kConfigs[] = {
    {Int4b, false, 1, {1, 192}}, {Int4b, false, 2, {2, 128}}, {Int4b, false, 3, {2, 256}},
    {Int4b, false, 4, {4, 256}}, {Int8b, false, 1, {2, 256}}, {Int8b, false, 2, {2, 256}},
    {Int8b, false, 3, {2, 256}}, {Int8b, false, 4, {2, 256}}, {Int4b, true, 1, {2, 256}},
    {Int4b, true, 2, {2, 256}},  {Int4b, true, 3, {2, 128}},  {Int4b, true, 4, {2, 128}},
    {Int8b, true, 1, {2, 256}},  {Int8b, true, 2, {2, 256}},  {Int8b, true, 3, {2, 128}},
    {Int8b, true, 4, {2, 128}},
};

inline std::string describe(const NamedConfig& c)
{
    return std::string(c.kind == Int8b ? "int8" : "int4") + (c.group ? " group-wise" : " per-channel") + " rows "
           + std::to_string(c.rows);
}

// Readable codes: q(r, c) walks the code range with row and column.
inline std::vector<int> arange_codes(WeightOnlyQuantType kind, int n, int k)
{
    const int        range = kind == Int8b ? 256 : 16;
    const int        lo    = kind == Int8b ? -128 : -8;
    std::vector<int> q(static_cast<size_t>(n) * k);
    for (int r = 0; r < k; ++r) {
        for (int c = 0; c < n; ++c) {
            // One row down adds 1 and one column right adds 3, so a read that is off by one in
            // either direction returns another code. For int8, row 1 of column 2 holds -128 + 7 =
            // -121. The pattern repeats after 256 or 16 rows.
            q[static_cast<size_t>(r) * n + c] = lo + (r + 3 * c) % range;
        }
    }
    return q;
}

// Input row b is b + 1 at row r of k and 0 elsewhere; power-of-two scales
// (column j, group g: 2^-(j % 5 + g)), arange codes: output (b, j) is exactly
// (b + 1) * q(r, j) * scale.
inline Problem single_row_problem(const NamedConfig& c, int r, int k)
{
    const int coverage = c.cfg.tiles * interleave_of(c.kind);
    Problem   p;
    p.kind       = c.kind;
    p.rows       = c.rows;
    // Two blocks' worth of columns, so that the block index takes a nonzero value and errors in
    // the tile offset show.
    p.n          = 2 * coverage;
    p.k          = k;
    p.group_size = c.group ? 64 : 0;
    p.codes      = arange_codes(c.kind, p.n, p.k);
    p.weight     = encode_processed(c.kind, p.codes, p.n, p.k);
    const int groups = c.group ? p.k / 64 : 1;
    for (int g = 0; g < groups; ++g) {
        for (int j = 0; j < p.n; ++j) {
            // Scales are appended group by group, which is the order g * n + j that the lookups
            // expect. Column 4 of group 1 gets 2^-5.
            p.scales.push_back(f2h(std::ldexp(1.f, -(j % 5) - g)));
        }
    }
    p.input.assign(static_cast<size_t>(p.rows) * p.k, f2h(0.f));
    for (int b = 0; b < p.rows; ++b) {
        // With only one nonzero input row per sum, nothing but zeros is added to the single
        // product, so the order of additions cannot change the result.
        p.input[static_cast<size_t>(b) * p.k + r] = f2h(static_cast<float>(b + 1));
    }
    return p;
}

// Rebuilds the scale from the same formula as single_row_problem, and the two must change
// together. For int8 with groups of 64, row 70, input row 1 and column 6 have code -40 and scale
// 2^-2, giving 2 x -40 / 4 = -20.
inline float single_row_expected(const Problem& p, int r, int b, int j)
{
    const int g = p.group_size > 0 ? r / p.group_size : 0;
    return static_cast<float>((b + 1) * p.code(r, j)) * std::ldexp(1.f, -(j % 5) - g);
}

}  // namespace gemvtest
