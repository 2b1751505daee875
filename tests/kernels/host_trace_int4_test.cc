// The int4 weights read back through the kernels' own indexing, from what
// preprocess_weights writes: CUTLASS's tile iterators with the main loops'
// thread maps (the types of DefaultDqMma itself) copy the processed bytes
// into a shared-memory ring, the warp operator's B iterator loads its
// fragments from there (ldmatrix emulated from the addresses each lane
// passes), and the int4 converter (its instructions by their host forms)
// widens them. Every lane's
// fp16 B operand must be the weight of the (k, n) that the tensor-core
// instruction takes in that register, so a layout disagreement between
// weight preparation and the kernels shows here, not on a GPU.
//
// The weights carry their own coordinates: element id = k x n_total + n is
// written one hexadecimal digit per pass (codes 0 to 15, stored as the
// weights -8 to 7), and four passes give every converted value its id back.
//
// CUTLASS's headers expect CUDA's built-in index variables and are not
// written for a strict host compiler; this unit gives them stand-ins and
// builds with -fpermissive. ldmatrix has no host form; its host fallback is
// hooked (CUTLASS_UNUSED / CUTLASS_NOT_IMPLEMENTED of the fallback branch)
// to record each lane's request, which the test then serves for the warp.
struct MwHostDim3 {
  unsigned x, y, z;
};
static MwHostDim3 blockIdx, threadIdx, blockDim, gridDim;
#include <algorithm>
using std::max;
using std::min;

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cutlass/array.h"
#include "cutlass/detail/helper_macros.hpp"

namespace mwldsm {

struct Request {
  unsigned* dst;    // the lane's registers
  int count;        // matrices (registers)
  char const* src;  // the lane's row address
};
inline std::vector<Request>& requests() {
  static std::vector<Request> r;
  return r;
}
inline unsigned*& pending_dst() {
  static unsigned* d = nullptr;
  return d;
}
inline int& pending_count() {
  static int c = 0;
  return c;
}
inline char const*& pending_src() {
  static char const* s = nullptr;
  return s;
}

template <typename T>
struct Note {
  static void apply(T const&) {}
};
template <int N>
struct Note<cutlass::Array<unsigned, N>> {
  static void apply(cutlass::Array<unsigned, N> const& d) {
    pending_dst() = const_cast<unsigned*>(d.data());
    pending_count() = N;
  }
};
template <>
struct Note<void const*> {
  static void apply(void const* const& p) { pending_src() = static_cast<char const*>(p); }
};
template <typename T>
inline void note(T const& x) {
  Note<T>::apply(x);
}

inline void not_implemented(char const* function) {
  if (std::strstr(function, "ldsm") != nullptr && pending_dst() != nullptr) {
    requests().push_back({pending_dst(), pending_count(), pending_src()});
    pending_dst() = nullptr;
    return;
  }
  std::abort();
}

}  // namespace mwldsm

#undef CUTLASS_UNUSED
#undef CUTLASS_NOT_IMPLEMENTED
#define CUTLASS_UNUSED(expr) ::mwldsm::note(expr)
#define CUTLASS_NOT_IMPLEMENTED() ::mwldsm::not_implemented(__PRETTY_FUNCTION__)

#include <gtest/gtest.h>

#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"
#include "cutlass_kernels/cutlass_preprocessors.h"

namespace {

using cutlass::half_t;
using cutlass::gemm::GemmShape;
using Q = cutlass::uint4b_t;
namespace tb = cutlass::transform::threadblock;

constexpr int kThreads = 128;

/// The processed int4 weights of a k x n matrix for `arch`, four times: pass
/// d holds hexadecimal digit d of each element's id as its code.
std::vector<std::vector<uint8_t>> digit_passes(int k, int n, int arch) {
  std::vector<std::vector<uint8_t>> out;
  for (int d = 0; d < 4; ++d) {
    std::vector<int8_t> packed(size_t(k) * n / 2, 0);
    for (int r = 0; r < k; ++r)
      for (int c = 0; c < n; ++c) {
        int const id = r * n + c;
        int const code = (id >> (4 * d)) & 15;
        int const q = code - 8;  // stored biased by 8: the code again
        uint8_t& byte = reinterpret_cast<uint8_t&>(packed[(size_t(r) * n + c) / 2]);
        byte |= uint8_t((q & 15) << (4 * (c % 2)));
      }
    std::vector<int8_t> processed(packed.size());
    morwen::preprocess_weights(processed.data(), packed.data(), size_t(k), size_t(n), true, arch);
    out.emplace_back(processed.begin(), processed.end());
  }
  return out;
}

/// Serves the recorded ldmatrix (x N, no transpose) requests of one warp:
/// lane 8 i + r gives the address of row r of matrix i; lane L receives word
/// L % 4 of row L / 4 of every matrix.
void serve_warp_ldsm() {
  auto& reqs = mwldsm::requests();
  ASSERT_EQ(reqs.size() % 32, 0u);
  int const per_lane = int(reqs.size() / 32);
  for (int call = 0; call < per_lane; ++call) {
    for (int lane = 0; lane < 32; ++lane) {
      auto const& me = reqs[size_t(lane) * per_lane + call];
      for (int i = 0; i < me.count; ++i) {
        char const* row = reqs[size_t(8 * i + lane / 4) * per_lane + call].src;
        std::memcpy(&me.dst[i], row + 4 * (lane % 4), 4);
      }
    }
  }
  reqs.clear();
}

/// Recovers the id of a converted weight from its four digit passes.
int id_of(half_t const* per_pass[4], int e) {
  int id = 0;
  for (int d = 0; d < 4; ++d) {
    float const v = float(per_pass[d][e]);
    EXPECT_EQ(v, float(int(v))) << "converted weights are integers";
    id |= (int(v) + 8) << (4 * d);
  }
  return id;
}

/// Turing and Ampere: one CTA column of B through the main loop's copies
/// (Sm80: the cp.async pattern, source and destination of every 16 bytes;
/// Sm75: the register-staged loads, then the shared-memory iterator's own
/// store), then every warp's fragments of every k-group through the warp
/// iterator and the converter. The instruction's B registers of lane L
/// (g = L / 4, t = L % 4), column block j, converted element e hold the
/// weight of k = 32 group + 8 (e / 2) + 2 t + e % 2 and n = 32 warp + 8 j + g
/// (16 x 8 x 16: two steps of elements 4 s to 4 s + 3; 16 x 8 x 8: four of 2).
template <typename Arch>
void check_interleaved_path(int n, int k, int cta_col) {
  constexpr int kStages = 2;
  using Mma = typename cutlass::gemm::threadblock::DefaultDqMma<Arch, GemmShape<32, 128, 64>, GemmShape<32, 32, 64>,
                                                                kStages, Q>;
  using ThreadblockMma = typename Mma::ThreadblockMma;
  using IteratorB = typename Mma::IteratorB;
  using SmemIteratorB = typename Mma::SmemIteratorB;
  using SmemLayout = typename ThreadblockMma::Operator::LayoutB;
  using WarpIteratorB = typename ThreadblockMma::Operator::IteratorB;
  using Converter = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, Q, 32>;
  // The global iterators' addresses: the access iterator of the same thread
  // map and tile (Turing's PredicatedTileIterator loads through it, with
  // PTX that a host build lacks).
  using Addresses = tb::PredicatedTileAccessIterator<typename IteratorB::Shape, Q, cutlass::layout::ColumnMajor, 0,
                                                     typename IteratorB::ThreadMap,
                                                     cutlass::AlignedArray<Q, 32, 16>>;
  static_assert(cutlass::platform::is_same<typename Addresses::ThreadMap, typename IteratorB::ThreadMap>::value, "");

  int const tiles = k / 64;
  auto const passes = digit_passes(k, n, Arch::kMinComputeCapability);
  int const view_rows = 4 * k, view_cols = n / 4;

  // Per pass: the whole shared ring after each k tile.
  std::vector<std::vector<std::vector<uint8_t>>> rings(4);
  for (int d = 0; d < 4; ++d) {
    std::vector<uint8_t> const& global = passes[d];
    std::vector<uint8_t> ring(kStages * 64 * 128 / 2, 0);
    SmemLayout const layout = SmemLayout::packed({64 * kStages, 128});
    std::vector<Addresses> src;
    std::vector<SmemIteratorB> dst;
    for (int thread = 0; thread < kThreads; ++thread) {
      src.emplace_back(typename Addresses::Params(cutlass::layout::ColumnMajor(view_rows)),
                       const_cast<Q*>(reinterpret_cast<Q const*>(global.data())),
                       cutlass::MatrixCoord{view_rows, view_cols}, thread, cutlass::MatrixCoord{0, 32 * cta_col});
      dst.emplace_back(typename SmemIteratorB::TensorRef{reinterpret_cast<Q*>(ring.data()), layout}, thread);
    }
    for (int t = 0; t < tiles; ++t) {
      for (int thread = 0; thread < kThreads; ++thread) {
        Addresses& it = src[thread];
        SmemIteratorB& smem = dst[thread];
        it.set_iteration_index(0);
        if constexpr (cutlass::platform::is_same<Arch, cutlass::arch::Sm80>::value) {
          // cp.async: 16 bytes from the global access to the shared access.
          smem.set_iteration_index(0);
          for (int j = 0; j < IteratorB::ThreadMap::Iterations::kCount; ++j) {
            if (it.valid()) std::memcpy(smem.get(), it.get(), 16);
            ++it;
            ++smem;
          }
        } else {
          // Loaded into registers, stored by the shared-memory iterator.
          typename SmemIteratorB::Fragment frag;
          frag.clear();
          using Access = cutlass::AlignedArray<Q, 32, 16>;
          Access* frag_access = reinterpret_cast<Access*>(&frag);
          for (int j = 0; j < IteratorB::ThreadMap::Iterations::kCount; ++j) {
            if (it.valid()) std::memcpy(&frag_access[j], it.get(), 16);
            ++it;
          }
          smem.store(frag);
          ++smem;
        }
        it.add_tile_offset({1, 0});
        if constexpr (cutlass::platform::is_same<Arch, cutlass::arch::Sm80>::value) smem.add_tile_offset({1, 0});
        if ((t + 1) % kStages == 0) smem.add_tile_offset({-kStages, 0});
      }
      rings[d].push_back(ring);
    }
  }

  // The warps read stage t % kStages of ring t: two k-groups of 32 per tile.
  for (int t = 0; t < tiles; ++t) {
    for (int warp = 0; warp < 4; ++warp) {
      // converted[d][lane][group]: the 32 fp16 values of that load
      std::vector<std::vector<std::vector<typename Converter::result_type>>> converted(
          4, std::vector<std::vector<typename Converter::result_type>>(32, std::vector<typename Converter::result_type>(2)));
      for (int d = 0; d < 4; ++d) {
        std::vector<uint8_t> const& ring = rings[d][t];
        SmemLayout const layout = SmemLayout::packed({64 * kStages, 128});
        std::vector<typename WarpIteratorB::Fragment> frags(32 * 2);
        for (int lane = 0; lane < 32; ++lane) {
          WarpIteratorB it({reinterpret_cast<Q*>(const_cast<uint8_t*>(ring.data())), layout}, lane);
          it.add_tile_offset({2 * (t % kStages), warp});
          for (int group = 0; group < 2; ++group) {
            it.set_kgroup_index(group);
            it.load(frags[lane * 2 + group]);
            ++it;
          }
        }
        serve_warp_ldsm();
        for (int lane = 0; lane < 32; ++lane)
          for (int group = 0; group < 2; ++group) converted[d][lane][group] = Converter::convert(frags[lane * 2 + group]);
      }
      for (int lane = 0; lane < 32; ++lane) {
        int const g = lane / 4, tq = lane % 4;
        for (int group = 0; group < 2; ++group) {
          half_t const* per_pass[4];
          for (int d = 0; d < 4; ++d) per_pass[d] = converted[d][lane][group].data();
          for (int j = 0; j < 4; ++j) {
            int const col = 128 * cta_col + 32 * warp + 8 * j + g;
            for (int e = 0; e < 8; ++e) {
              int const row = 64 * t + 32 * group + 8 * (e / 2) + 2 * tq + e % 2;
              int const id = id_of(per_pass, 8 * j + e);
              if (col >= n) continue;  // masked columns hold whatever the ring held
              ASSERT_EQ(id, row * n + col) << "tile " << t << " warp " << warp << " lane " << lane << " group "
                                           << group << " block " << j << " element " << e << ": holds k "
                                           << id / n << " n " << id % n;
            }
          }
        }
      }
    }
  }
}

TEST(HostTraceInt4, AmpereWarpOperandsAreTheInstructionsWeights) {
  check_interleaved_path<cutlass::arch::Sm80>(256, 192, 0);
  check_interleaved_path<cutlass::arch::Sm80>(256, 128, 1);
}

TEST(HostTraceInt4, TuringWarpOperandsAreTheInstructionsWeights) {
  check_interleaved_path<cutlass::arch::Sm75>(256, 192, 1);
  // n = 192: the second CTA column is half outside n.
  check_interleaved_path<cutlass::arch::Sm75>(192, 128, 1);
}

/// Volta: row-major weights, 8 per 4-byte access, converted by the 64-value
/// converter before the store: the fp16 tile in shared memory, read through
/// its layout, is the weight matrix in natural order.
TEST(HostTraceInt4, VoltaSharedTileIsTheWeightMatrix) {
  using Mma = cutlass::gemm::threadblock::DefaultDqMma<cutlass::arch::Sm70, GemmShape<64, 128, 64>,
                                                       GemmShape<64, 32, 64>, 2, Q>;
  using IteratorB = typename Mma::IteratorB;
  using SmemIteratorB = typename Mma::SmemIteratorB;
  using SmemLayout = typename Mma::SmemLayoutB;
  using Converter = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, Q, IteratorB::Fragment::kElements>;
  using Access = cutlass::AlignedArray<Q, 8, 4>;
  using Addresses = tb::PredicatedTileAccessIterator<typename IteratorB::Shape, Q, cutlass::layout::RowMajor, 0,
                                                     typename IteratorB::ThreadMap, Access>;
  for (int n : {256, 192}) {
    int const k = 128;
    auto const passes = digit_passes(k, n, 70);
    for (int cta_col = 0; cta_col < (n + 127) / 128; ++cta_col) {
      std::vector<std::vector<half_t>> tiles(4, std::vector<half_t>(size_t(k) * 128));
      for (int d = 0; d < 4; ++d) {
        std::vector<half_t> stage(64 * 128 * 2);
        SmemLayout const layout = SmemLayout::packed({64 * 2, 128});
        for (int thread = 0; thread < kThreads; ++thread) {
          Addresses it(typename Addresses::Params(cutlass::layout::RowMajor(n)),
                       const_cast<Q*>(reinterpret_cast<Q const*>(passes[d].data())), cutlass::MatrixCoord{k, n},
                       thread, cutlass::MatrixCoord{0, 128 * cta_col});
          SmemIteratorB smem({stage.data(), layout}, thread);
          for (int t = 0; t < k / 64; ++t) {
            typename IteratorB::Fragment frag;
            frag.clear();
            Access* frag_access = reinterpret_cast<Access*>(&frag);
            it.set_iteration_index(0);
            for (int j = 0; j < IteratorB::ThreadMap::Iterations::kCount; ++j) {
              if (it.valid()) std::memcpy(&frag_access[j], it.get(), 4);
              ++it;
            }
            smem.store(Converter::convert(frag));
            it.add_tile_offset({1, 0});
            ++smem;
          }
        }
        for (int r = 0; r < k; ++r)
          for (int c = 0; c < 128; ++c) tiles[d][size_t(r) * 128 + c] = stage[layout({r, c})];
      }
      for (int r = 0; r < k; ++r)
        for (int c = 0; c < 128; ++c) {
          int const col = 128 * cta_col + c;
          if (col >= n) continue;
          int id = 0;
          for (int d = 0; d < 4; ++d) id |= (int(float(tiles[d][size_t(r) * 128 + c])) + 8) << (4 * d);
          ASSERT_EQ(id, r * n + col) << "n " << n << " k " << r << " column " << col;
        }
    }
  }
}

}  // namespace
