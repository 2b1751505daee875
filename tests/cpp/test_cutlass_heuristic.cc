// Candidate configurations, the split-k test and the occupancy-based choice.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cutlass_kernels/cutlass_heuristic.h"
#include "gemm_test_helpers.h"

namespace {

using morwen::CutlassGemmConfig;
using morwen::CutlassTileConfig;
using morwen::SplitKKind;
using morwen::TileShape;
using mwtest::message_of;

constexpr CutlassTileConfig kT32  = CutlassTileConfig::Tile32x128x64_Warp32x32x64;
constexpr CutlassTileConfig kT64  = CutlassTileConfig::Tile64x128x64_Warp64x32x64;
constexpr CutlassTileConfig kT128 = CutlassTileConfig::Tile128x128x64_Warp128x32x64;

// The tests compare these with the whole thrown text, so a change of spelling or punctuation in
// the heuristic must be repeated here.
const std::string kInvalidTile = "[MW Error][get_grid_shape_for_config] Invalid config";
const std::string kNoConfig    = "[MW Error] Heurisitc failed to find a valid config.";
const std::string kLengths =
    "[MW Error][estimate_best_config_from_occupancies] occpancies and candidate configs vectors must have equal "
    "length.";

// Compares field by field, so two configurations that differ in the stage count alone are told
// apart; the tie cases below depend on that.
bool same(const CutlassGemmConfig& a, const CutlassGemmConfig& b)
{
    return a.tile == b.tile && a.split_k_kind == b.split_k_kind && a.k_slices == b.k_slices
           && a.stage_count == b.stage_count;
}

std::string str(const CutlassGemmConfig& c)
{
    return "{tile " + std::to_string(static_cast<int>(c.tile)) + ", kind "
           + std::to_string(static_cast<int>(c.split_k_kind)) + ", k_slices " + std::to_string(c.k_slices)
           + ", stages " + std::to_string(c.stage_count) + "}";
}

// The kind follows from k_slices: cfg(kT32, 3) is unsplit, cfg(kT32, 3, 4) is a SerialSplitK of 4
// with 3 stages. Stages come before slices here, while the aggregate below takes slices first.
CutlassGemmConfig cfg(CutlassTileConfig tile, int stages, int k_slices = 1)
{
    return CutlassGemmConfig{tile, k_slices > 1 ? SplitKKind::SerialSplitK : SplitKKind::SplitKNone, k_slices, stages};
}

TEST(Heuristic, CtaShapes)
{
    // Keyed by the enumerator's integer value, so renumbering CutlassTileConfig fails here even if
    // the names still map to the right shapes.
    const std::pair<int, TileShape> cases[] = {{2, {128, 128}}, {3, {32, 128}}, {4, {64, 128}},
                                               {5, {64, 128}},  {6, {128, 128}}, {7, {128, 128}}};
    for (const auto& c : cases) {
        const TileShape s = morwen::get_cta_shape_for_config(static_cast<CutlassTileConfig>(c.first));
        EXPECT_EQ(s.cta_m, c.second.cta_m) << c.first;
        EXPECT_EQ(s.cta_n, c.second.cta_n) << c.first;
    }
    for (int bad : {0, 1, 8, -1}) {
        EXPECT_EQ(message_of([&] { morwen::get_cta_shape_for_config(static_cast<CutlassTileConfig>(bad)); }),
                  kInvalidTile)
            << bad;
    }
}

TEST(Heuristic, CandidateLists)
{
    using V = std::vector<CutlassTileConfig>;
    EXPECT_EQ(morwen::get_candidate_tiles(true, true), V{CutlassTileConfig::Tile128x128_Single});
    EXPECT_EQ(morwen::get_candidate_tiles(false, true), V{CutlassTileConfig::Tile128x128_Single});
    EXPECT_EQ(morwen::get_candidate_tiles(true, false), (V{kT32, kT64, kT128}));
    EXPECT_EQ(morwen::get_candidate_tiles(false, false),
              (V{kT32, CutlassTileConfig::Tile64x128_NonWeightOnly, CutlassTileConfig::Tile128x128_NonWeightOnly}));

    // Order matters as well as content: occupancies are matched to candidates by index, and the
    // stage count varies fastest within a tile.
    const std::vector<CutlassGemmConfig> two_stage  = {cfg(kT32, 2), cfg(kT64, 2), cfg(kT128, 2)};
    const std::vector<CutlassGemmConfig> multistage = {cfg(kT32, 2),  cfg(kT32, 3),  cfg(kT32, 4),
                                                       cfg(kT64, 2),  cfg(kT64, 3),  cfg(kT64, 4),
                                                       cfg(kT128, 2), cfg(kT128, 3), cfg(kT128, 4)};
    // 79 and 80 straddle the change from two stages alone to 2, 3 and 4 stages per tile.
    const std::pair<int, const std::vector<CutlassGemmConfig>*> cases[] = {
        {70, &two_stage}, {75, &two_stage}, {79, &two_stage}, {80, &multistage}, {89, &multistage}, {90, &multistage}};
    for (const auto& c : cases) {
        const std::vector<CutlassGemmConfig> got = morwen::get_candidate_configs(c.first, true, false);
        // Must stop on a size mismatch, because the loop below indexes the expected list with the
        // size of the actual one.
        ASSERT_EQ(got.size(), c.second->size()) << "sm " << c.first;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(same(got[i], (*c.second)[i])) << "sm " << c.first << " #" << i << " " << str(got[i]);
        }
    }
    EXPECT_EQ(morwen::get_candidate_configs(80, false, true).size(), 3u);
}

TEST(Heuristic, SplitKFactorSets)
{
    const TileShape t32{32, 128};
    struct Case {
        int64_t          m, n, k;
        size_t           workspace;
        bool             weight_only;
        std::vector<int> valid;  // of the factors 1 to 7
    };
    // With weight_only, k / f must be a multiple of 64: 4096 / 4 = 1024 passes, 4096 / 3 is not
    // whole, and 192 / 2 = 96 fails while 192 / 3 = 64 passes. Without it, k 100 is accepted with
    // all seven factors. A real split also needs 4 bytes per output tile, with both tile counts
    // rounded up: m 33 and n 4097 give 2 x 33 tiles, 264 bytes, and 263 bytes leave just the
    // factor 1.
    const Case cases[] = {
        {64, 4096, 4096, 1 << 20, true, {1, 2, 4}},
        {64, 4096, 192, 1 << 20, true, {1, 3}},
        {64, 4096, 4096, 0, true, {1}},
        // k not a multiple of 64: not even the factor 1.
        {64, 4096, 100, 1 << 20, true, {}},
        {64, 4096, 100, 1 << 20, false, {1, 2, 3, 4, 5, 6, 7}},
        // 2 x 32 tiles need 256 bytes.
        {64, 4096, 4096, 255, true, {1}},
        {64, 4096, 4096, 256, true, {1, 2, 4}},
        {33, 4097, 4096, 4 * 2 * 33 - 1, true, {1}},
        {33, 4097, 4096, 4 * 2 * 33, true, {1, 2, 4}},
    };
    for (const Case& c : cases) {
        std::vector<int> got;
        for (int f = 1; f <= 7; ++f) {
            if (morwen::is_valid_split_k_factor(c.m, c.n, c.k, t32, f, c.workspace, c.weight_only)) {
                got.push_back(f);
            }
        }
        EXPECT_EQ(got, c.valid) << "m " << c.m << " n " << c.n << " k " << c.k << " workspace " << c.workspace
                                << " weight_only " << c.weight_only;
    }
}

TEST(Heuristic, SplitKFactorEdgeArguments)
{
    // A factor below 1 is no split: answered false, never divided by.
    for (int f : {0, -1, -64}) {
        EXPECT_FALSE(morwen::is_valid_split_k_factor(64, 4096, 4096, {32, 128}, f, 1 << 20, true)) << f;
        EXPECT_FALSE(morwen::is_valid_split_k_factor(64, 4096, 4096, {32, 128}, f, 1 << 20, false)) << f;
    }
    // 2^35 row tiles: the count is not narrowed to 32 bits (which would make
    // it 0 and the workspace look large enough).
    const int64_t m = int64_t{1} << 40;
    EXPECT_FALSE(morwen::is_valid_split_k_factor(m, 128, 4096, {32, 128}, 2, 1 << 20, true));
    // 2^35 row tiles by one column tile at 4 bytes each come to exactly 2^37 bytes, so this size
    // passes and one byte less does not.
    EXPECT_TRUE(morwen::is_valid_split_k_factor(m, 128, 4096, {32, 128}, 2, size_t{4} << 35, true));
    EXPECT_FALSE(morwen::is_valid_split_k_factor(m, 128, 4096, {32, 128}, 2, (size_t{4} << 35) - 1, true));
}

// One entry per candidate of version 80, in list order: 4, 3, 2 for the 32-row tile with 2, 3 and
// 4 stages, 2, 2, 1 for the 64-row tile and 1, 1, 1 for the 128-row tile.
const std::vector<int> kExampleOccupancies = {4, 3, 2, 2, 2, 1, 1, 1, 1};

CutlassGemmConfig estimate(const std::vector<CutlassGemmConfig>& candidates,
                           const std::vector<int>&               occupancies,
                           int64_t                               m,
                           int64_t                               n,
                           int64_t                               k,
                           size_t                                workspace,
                           int                                   sm_count = 108)
{
    return morwen::estimate_best_config_from_occupancies(candidates, occupancies, m, n, k, 7, workspace, sm_count, 1);
}

TEST(Heuristic, WorkedExamples)
{
    const std::vector<CutlassGemmConfig> sm80 = morwen::get_candidate_configs(80, true, false);
    // Version 75 gives three candidates, one per tile, which is why its cases below carry three
    // occupancies.
    const std::vector<CutlassGemmConfig> sm75 = morwen::get_candidate_configs(75, true, false);
    struct Case {
        const char*                           what;
        const std::vector<CutlassGemmConfig>* candidates;
        std::vector<int>                      occupancies;
        int64_t                               m, n, k;
        size_t                                workspace;
        CutlassGemmConfig                     expected;
    };
    // A wave has room for occupancy x 108 CTAs. Unsplit, m 64 and n 4096 make 2 x 32 = 64 CTAs of
    // the 32-row tile, and 64 / 216 at occupancy 2 equals 32 / 108 for a taller tile at occupancy
    // 1, hence the tie in the first case. Split by 4, the 32-row tile makes 256 CTAs, which fill
    // 256 / 324 of a wave at occupancy 3 but need two waves at occupancy 2. In the last case 215
    // column tiles split by 2 fill 430 of 432.
    const Case cases[] = {
        {"ties go to taller tiles, then deeper pipelines", &sm80, kExampleOccupancies, 64, 4096, 4096, 0,
         cfg(kT128, 4)},
        {"a split of 4 with 3 stages fills the waves best", &sm80, kExampleOccupancies, 64, 4096, 4096, 1 << 20,
         cfg(kT32, 3, 4)},
        {"m 16 never scores the taller tiles", &sm80, kExampleOccupancies, 16, 4096, 4096, 0, cfg(kT32, 4)},
        // A zero occupancy drops the candidate: the 32-row tiles here.
        {"zero occupancies are skipped", &sm80, {0, 0, 0, 2, 2, 1, 1, 1, 1}, 64, 4096, 4096, 0, cfg(kT128, 4)},
        // 256 x 108 columns or more: only the factor 1, whatever the workspace.
        // With room for 4 x 108 CTAs per wave a split of 2 would fill the
        // wave. The 64-row tile ties and is taken; m 32 then fits it, so the
        // 128-row tile is skipped.
        {"wide GEMMs are never split", &sm75, {4, 4, 4}, 32, 27648, 4096, 1 << 30, cfg(kT64, 2)},
        {"narrower ones may be", &sm75, {4, 4, 4}, 32, 27520, 4096, 1 << 30, cfg(kT64, 2, 2)},
    };
    for (const Case& c : cases) {
        const CutlassGemmConfig got = estimate(*c.candidates, c.occupancies, c.m, c.n, c.k, c.workspace);
        EXPECT_TRUE(same(got, c.expected)) << c.what << ": got " << str(got) << ", expected " << str(c.expected);
    }
}

TEST(Heuristic, Failures)
{
    const std::vector<CutlassGemmConfig> sm80 = morwen::get_candidate_configs(80, true, false);
    struct Case {
        const char*                    what;
        std::vector<CutlassGemmConfig> candidates;
        std::vector<int>               occupancies;
        int64_t                        k;
        int                            sm_count;
        std::string                    message;
    };
    // These pin the order of the checks. Lengths are compared first, so an empty list against a
    // filled one reports the mismatch, while two empty lists pass and end with no configuration. A
    // tile is validated before a zero occupancy can drop it, so an invalid one throws even at
    // occupancy 0 and even after a usable candidate. With k 100 no factor is valid, not even 1, so
    // no candidate gets a score.
    const Case cases[] = {
        {"length mismatch", sm80, {1, 1}, 4096, 108, kLengths},
        {"length mismatch, empty candidates", {}, {1}, 4096, 108, kLengths},
        {"length mismatch, empty occupancies", sm80, {}, 4096, 108, kLengths},
        {"both empty", {}, {}, 4096, 108, kNoConfig},
        {"every occupancy 0", sm80, std::vector<int>(9, 0), 4096, 108, kNoConfig},
        {"k not a multiple of 64", sm80, kExampleOccupancies, 100, 108, kNoConfig},
        {"invalid tile even with occupancy 0", {cfg(kT32, 2), CutlassGemmConfig{CutlassTileConfig::TileUndefined}},
         {1, 0}, 4096, 108, kInvalidTile},
        {"tile 8", {CutlassGemmConfig{static_cast<CutlassTileConfig>(8)}}, {0}, 4096, 108, kInvalidTile},
        {"tile -1", {CutlassGemmConfig{static_cast<CutlassTileConfig>(-1)}}, {0}, 4096, 108, kInvalidTile},
        // No multiprocessors: nothing can be scored (and nothing divides by 0).
        {"sm_count 0", sm80, kExampleOccupancies, 4096, 0, kNoConfig},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { estimate(c.candidates, c.occupancies, 64, 4096, c.k, 0, c.sm_count); }),
                  c.message)
            << c.what;
    }
}

TEST(Heuristic, TileCountsBeyond32Bits)
{
    // 2^26 x 32 = 2^31 CTAs of the 32-row tile: in 32 bits the count wraps
    // negative and the candidate scores 2, so nothing would be taken.
    const CutlassGemmConfig got = estimate({cfg(kT32, 2)}, {1}, 2147483647, 4096, 4096, 0);
    EXPECT_TRUE(same(got, cfg(kT32, 2))) << str(got);
}

}  // namespace
