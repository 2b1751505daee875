// CUTLASS's tile iterators, compiled as plain host C++, driven the way the
// main loops drive them: which global bytes each thread moves into which
// shared-memory place, over several threadblock positions and k tiles, and
// where the masks cut. Also the Volta warp iterator's B columns, on which
// the Volta scale registers depend.
//
// CUTLASS's headers expect CUDA's built-in index variables and are not
// written for a strict host compiler; this unit alone gives them stand-ins
// and builds with -fpermissive (see CMakeLists.txt).
struct MwHostDim3 {
  unsigned x, y, z;
};
static MwHostDim3 blockIdx, threadIdx, blockDim, gridDim;
#include <algorithm>
using std::max;
using std::min;

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "cutlass/gemm/warp/mma_tensor_op_tile_iterator_sm70.h"

#include "dq_test_iterators.h"

namespace {

using namespace dqt;

constexpr int kThreads = 128;

/// Byte offset of weight (r, c) in the processed layout of SM 75 and later.
long processed_offset(int r, int c, int k) {
  return long(c / 2) * 2 * k + 128 * (r / 64) + 64 * (c % 2) + 16 * ((r % 64) / 16) + 2 * (r % 8) + ((r % 16) / 8);
}

struct Copy {
  long src;  // element offset in the global operand
  long dst;  // element offset in the shared-memory stage
};

/// One thread's copies of one k tile, in the order the multistage main loop
/// issues them (one access per iteration index).
template <typename Global, typename Smem>
std::vector<Copy> copies_of_tile(Global& it, Smem& smem, typename Global::Element const* base,
                                 typename Smem::Element const* smem_base) {
  std::vector<Copy> out;
  it.set_iteration_index(0);
  smem.set_iteration_index(0);
  for (int j = 0; j < Global::ThreadMap::Iterations::kCount; ++j) {
    for (int v = 0; v < Global::kAccessesPerVector; ++v) {
      auto const* src = reinterpret_cast<typename Global::Element const*>(it.get());
      auto const* dst = reinterpret_cast<typename Smem::Element const*>(smem.get());
      if (it.valid()) out.push_back({long(src - base), long(dst - smem_base)});
      ++it;
    }
    ++smem;
  }
  return out;
}

TEST(HostTrace, Sm80WeightTileCopiesMoveWholeSixteenRowGroupsUnchanged) {
  using I = Sm80Iterators<32>;
  constexpr int kStages = 3;
  struct Case {
    int n, k, cta_col;
  };
  // n = 320: the third CTA column covers GEMM columns 256..383, cut at 320.
  const Case cases[] = {{256, 192, 0}, {256, 192, 1}, {320, 128, 2}, {128, 256, 0}};
  for (auto const& cs : cases) {
    int const n = cs.n, k = cs.k, y = cs.cta_col;
    std::vector<uint8_t> global(size_t(k) * n);
    std::vector<uint8_t> stage_bytes(kStages * 64 * 128);
    SmemLayoutB const smem_layout = SmemLayoutB::packed({64 * kStages, 128});
    int const tiles = k / 64;
    // For tile t: which global byte each byte of the whole ring came from
    // (-1: none). Where a slot lies in the ring is the layout's business.
    std::vector<std::vector<long>> from(tiles, std::vector<long>(stage_bytes.size(), -1));
    for (int thread = 0; thread < kThreads; ++thread) {
      typename I::IteratorB it(typename I::IteratorB::Params(ColumnMajor(2 * k)), global.data(), {2 * k, n / 2},
                               thread, {0, 64 * y});
      typename I::SmemIteratorB smem({stage_bytes.data(), smem_layout}, thread);
      for (int t = 0; t < tiles; ++t) {
        for (auto const& c : copies_of_tile(it, smem, global.data(), stage_bytes.data())) {
          ASSERT_GE(c.dst, 0);
          ASSERT_LE(c.dst + 16, long(stage_bytes.size()));
          for (int b = 0; b < 16; ++b) {
            ASSERT_EQ(from[t][c.dst + b], -1) << "shared byte written twice";
            from[t][c.dst + b] = c.src + b;
          }
        }
        it.add_tile_offset({1, 0});
        smem.add_tile_offset({1, 0});
        if ((t + 1) % kStages == 0) smem.add_tile_offset({-kStages, 0});
      }
    }
    // Slot column c is GEMM column 128 y + c; its k offset p lies at the
    // layout's place for (64 (t mod kStages) + p, c) and must hold the stored
    // byte of row 64 t + (stored row of position p).
    for (int t = 0; t < tiles; ++t) {
      for (int c = 0; c < 128; ++c) {
        int const col = 128 * y + c;
        for (int p = 0; p < 64; ++p) {
          long const place = smem_layout({64 * (t % kStages) + p, c});
          long const got = from[t][place];
          if (col >= n) {
            ASSERT_EQ(got, -1) << "column " << col << " beyond n " << n << " was read";
            continue;
          }
          // Position p of a column's 64-byte run holds row 16 (p / 16) + i or + i + 8.
          int const group = p / 16, pos = p % 16;
          int const row = 64 * t + 16 * group + (pos % 2 ? pos / 2 + 8 : pos / 2);
          ASSERT_EQ(got, processed_offset(row, col, k))
              << "n " << n << " k " << k << " tile " << t << " column " << col << " position " << p;
        }
      }
    }
  }
}

TEST(HostTrace, Sm80ActivationTileCopiesAndRowMask) {
  constexpr int TM = 64;
  using I = Sm80Iterators<TM>;
  int const k = 128;
  for (int m : {64, 100, 37}) {
    for (int x = 0; x < (m + TM - 1) / TM; ++x) {
      std::vector<half_t> A(size_t(m) * k);
      std::vector<half_t> stage(TM * 64 * 2);
      SmemLayoutA const layout = SmemLayoutA::packed({TM, 64 * 2});
      std::vector<std::vector<long>> from(2, std::vector<long>(stage.size(), -1));
      for (int thread = 0; thread < kThreads; ++thread) {
        typename I::IteratorA it(typename I::IteratorA::Params(RowMajor(k)), A.data(), {m, k}, thread, {TM * x, 0});
        typename I::SmemIteratorA smem({stage.data(), layout}, thread);
        for (int t = 0; t < 2; ++t) {
          for (auto const& c : copies_of_tile(it, smem, A.data(), stage.data())) {
            for (int e = 0; e < 8; ++e) {
              ASSERT_EQ(from[t][c.dst + e], -1);
              from[t][c.dst + e] = c.src + e;
            }
          }
          it.add_tile_offset({0, 1});
          smem.add_tile_offset({0, 1});
        }
      }
      for (int t = 0; t < 2; ++t)
        for (int r = 0; r < TM; ++r)
          for (int kk = 0; kk < 64; ++kk) {
            int const row = TM * x + r;
            // Tile t sits at columns 64 t to 64 t + 63 of the 2-stage buffer.
            long const got = from[t][layout({r, 64 * t + kk})];
            if (row >= m) {
              ASSERT_EQ(got, -1) << "row " << row << " beyond m " << m << " was read";
            } else {
              ASSERT_EQ(got, long(row) * k + 64 * t + kk) << "m " << m << " row " << row << " k " << 64 * t + kk;
            }
          }
    }
  }
}

// The scale iterator's loads use PTX even in a host build, so its address
// iterator (the type it is built on, with the same thread map and 16-byte
// accesses) is traced instead.
using ScaleAddressIterator =
    tb::PredicatedTileAccessIterator<MatrixShape<1, 128>, half_t, RowMajor, 0, ScaleThreadMap,
                                     cutlass::AlignedArray<half_t, 8, 16>>;

TEST(HostTrace, ScaleRowIsReadBySixteenThreadsAndCutAtN) {
  for (int n : {128, 256, 200}) {
    for (int y = 0; y < (n + 127) / 128; ++y) {
      std::vector<half_t> scales(n);
      std::vector<int> reads(n, 0);
      for (int thread = 0; thread < kThreads; ++thread) {
        ScaleAddressIterator it(ScaleAddressIterator::Params(RowMajor(0)), scales.data(), {1, n}, thread,
                                {0, 128 * y});
        auto const* p = reinterpret_cast<half_t const*>(it.get());
        if (it.valid()) {
          ASSERT_LT(thread, 16) << "only the 16 scale threads load";
          for (int e = 0; e < 8; ++e) ++reads[(p - scales.data()) + e];
        }
      }
      for (int c = 0; c < n; ++c) ASSERT_EQ(reads[c], (c / 128 == y) ? 1 : 0) << "n " << n << " column " << c;
    }
  }
}

TEST(HostTrace, VoltaWarpBFragmentColumns) {
  // The Volta scale registers assume: for a 32-column warp tile, lane L's
  // 8 B values of one k-step are columns 8 ((L / 8) % 4) + i of the warp's
  // 32, in order, all from one of the step's 4 k rows.
  using Layout = Sm70Iterators<32>::SmemLayoutB;
  using WarpIteratorB = cutlass::gemm::warp::MmaVoltaTensorOpMultiplicandTileIterator<
      MatrixShape<64, 32>, cutlass::gemm::Operand::kB, half_t, Layout, MatrixShape<4, 16>, 1, 32>;
  Layout const layout = Layout::packed({64, 128});
  std::vector<half_t> stage(64 * 128);
  for (int kk = 0; kk < 64; ++kk)
    for (int c = 0; c < 128; ++c) stage[layout({kk, c})] = half_t::bitcast(uint16_t(kk * 128 + c));
  for (int warp = 0; warp < 4; ++warp) {
    for (int lane = 0; lane < 32; ++lane) {
      WarpIteratorB it({stage.data(), layout}, lane);
      it.add_tile_offset({0, warp});
      for (int step = 0; step < 16; ++step) {
        typename WarpIteratorB::Fragment frag;
        it.load(frag);
        ++it;
        ASSERT_EQ(int(frag.size()), 8);
        int const kk0 = half_t(frag[0]).raw() / 128;
        for (int i = 0; i < 8; ++i) {
          int const kk = half_t(frag[i]).raw() / 128, c = half_t(frag[i]).raw() % 128;
          ASSERT_EQ(c, 32 * warp + 8 * ((lane >> 3) & 3) + i) << "warp " << warp << " lane " << lane << " step " << step;
          ASSERT_EQ(kk, kk0);
          ASSERT_GE(kk, 4 * step);
          ASSERT_LT(kk, 4 * step + 4);
        }
      }
    }
  }
}

}  // namespace
