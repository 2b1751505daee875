/*
 * Chooses tile size, pipeline depth and split-k factor for a mixed-input GEMM from estimated CTA
 * counts, without launching anything. get_candidate_configs crosses the tiles of
 * get_candidate_tiles with the stage counts the SM version allows. The caller then supplies one
 * occupancy per config, in the same order, to estimate_best_config_from_occupancies. That pass
 * turns each tile into a CTA grid, filters split factors through is_valid_split_k_factor and keeps
 * the config that wastes least of its last wave. Nothing is stored between calls.
 */
#include "cutlass_kernels/cutlass_heuristic.h"

#include <limits>
#include <stdexcept>

namespace morwen {

namespace {

// Every CTA tile of the mixed-input GEMM is 64 deep in k.
constexpr int64_t kTileK = 64;

// Tile and wave counts stay in 64 bits: m x n / (32 x 128) CTAs times a
// split factor of 7 leaves 32 bits for problems far smaller than 2^63.
int64_t ceil_div(int64_t a, int64_t b)
{
    // Exact for a >= 0 and b > 0: 129 rows in tiles of 128 give 256 / 128 = 2, and 0 rows give 0.
    return (a + b - 1) / b;
}

}  // namespace

// Tiles that differ just in warp layout share a CTA extent. Values not listed, TileByHeuristic
// among them, throw, so that placeholder must not appear in a candidate list.
TileShape get_cta_shape_for_config(CutlassTileConfig tile)
{
    switch (tile) {
        case CutlassTileConfig::Tile128x128_Single:
        case CutlassTileConfig::Tile128x128_NonWeightOnly:
        case CutlassTileConfig::Tile128x128x64_Warp128x32x64: return TileShape{128, 128};
        case CutlassTileConfig::Tile32x128x64_Warp32x32x64: return TileShape{32, 128};
        case CutlassTileConfig::Tile64x128_NonWeightOnly:
        case CutlassTileConfig::Tile64x128x64_Warp64x32x64: return TileShape{64, 128};
        default: throw std::runtime_error("[MW Error][get_grid_shape_for_config] Invalid config");
    }
}

// single_tile_only is tested first and so overrides for_weight_only. The three-tile lists run from
// the shortest tile to the tallest, an order the taller-tile skip in the estimator relies on.
std::vector<CutlassTileConfig> get_candidate_tiles(bool for_weight_only, bool single_tile_only)
{
    if (single_tile_only) {
        return {CutlassTileConfig::Tile128x128_Single};
    }
    if (for_weight_only) {
        return {CutlassTileConfig::Tile32x128x64_Warp32x32x64,
                CutlassTileConfig::Tile64x128x64_Warp64x32x64,
                CutlassTileConfig::Tile128x128x64_Warp128x32x64};
    }
    return {CutlassTileConfig::Tile32x128x64_Warp32x32x64,
            CutlassTileConfig::Tile64x128_NonWeightOnly,
            CutlassTileConfig::Tile128x128_NonWeightOnly};
}

std::vector<CutlassGemmConfig> get_candidate_configs(int sm, bool for_weight_only, bool single_tile_only)
{
    // Deeper pipelines need cp.async, which starts with SM 80.
    const bool has_multistage = sm > 79;
    std::vector<CutlassGemmConfig> configs;
    for (const CutlassTileConfig tile : get_candidate_tiles(for_weight_only, single_tile_only)) {
        // The split fields are placeholders, since the estimator picks the factor itself. With
        // three tiles this yields 9 configs on SM 80 and 3 on SM 75.
        configs.push_back(CutlassGemmConfig{tile, SplitKKind::SplitKNone, 1, 2});
        if (has_multistage) {
            configs.push_back(CutlassGemmConfig{tile, SplitKKind::SplitKNone, 1, 3});
            configs.push_back(CutlassGemmConfig{tile, SplitKKind::SplitKNone, 1, 4});
        }
    }
    return configs;
}

bool is_valid_split_k_factor(int64_t   m,
                             int64_t   n,
                             int64_t   k,
                             TileShape tile_shape,
                             int       split_k_factor,
                             size_t    workspace_bytes,
                             bool      for_weight_only)
{
    // A factor below 1 names no split; it would also divide k by zero below.
    if (split_k_factor < 1) {
        return false;
    }
    if (for_weight_only) {
        // Each slice must itself be a multiple of 64 deep. For k = 192, factor 2 leaves 96 and
        // fails, while factor 3 leaves 64 and passes. The test also covers factor 1, so k = 100 is
        // refused outright.
        if (k % kTileK != 0 || k % split_k_factor != 0 || (k / split_k_factor) % kTileK != 0) {
            return false;
        }
    }
    if (split_k_factor == 1) {
        return true;
    }
    // Serial split-k keeps one 4-byte semaphore per output tile.
    const int64_t ctas_m = ceil_div(m, tile_shape.cta_m);
    const int64_t ctas_n = ceil_div(n, tile_shape.cta_n);
    // The factor does not enter the size: m = 1024, n = 4096 on 64x128 tiles needs 4 * 16 * 32 =
    // 2048 bytes however many slices there are.
    const int64_t needed = 4 * ctas_m * ctas_n;
    return static_cast<uint64_t>(needed) <= static_cast<uint64_t>(workspace_bytes);
}

// One greedy pass, so the order of candidates can affect the result. Splitting is considered while
// n < 256 * sm_count: with 108 multiprocessors, n = 4096 allows factors up to split_k_cap, and n =
// 27648 allows just 1.
CutlassGemmConfig estimate_best_config_from_occupancies(const std::vector<CutlassGemmConfig>& candidate_configs,
                                                        const std::vector<int>&               occupancies,
                                                        int64_t                               m,
                                                        int64_t                               n,
                                                        int64_t                               k,
                                                        int                                   split_k_cap,
                                                        size_t                                workspace_bytes,
                                                        int                                   sm_count,
                                                        int                                   for_weight_only)
{
    // Occupancies are matched to candidates by index, so a length mismatch would pair a kernel
    // with another's occupancy.
    if (occupancies.size() != candidate_configs.size()) {
        throw std::runtime_error("[MW Error][estimate_best_config_from_occupancies] occpancies and candidate "
                                 "configs vectors must have equal length.");
    }
    // A GEMM at least 256 columns wide per multiprocessor already fills the
    // machine without splitting k.
    const int max_split_k = static_cast<int64_t>(256) * sm_count > n ? split_k_cap : 1;

    if (candidate_configs.empty()) {
        throw std::runtime_error("[MW Error] Heurisitc failed to find a valid config.");
    }

    // TileByHeuristic marks that nothing has been taken yet. An idle fraction lies below 1, so a
    // starting score of 1.0 lets the first scorable candidate in.
    CutlassGemmConfig best_config{CutlassTileConfig::TileByHeuristic, SplitKKind::SplitKNone, -1, -1};
    float             best_score     = 1.0f;
    int64_t           best_waves     = std::numeric_limits<int>::max();
    int64_t           current_m_tile = 0;
    bool              taken          = false;

    for (size_t i = 0; i < candidate_configs.size(); ++i) {
        const CutlassGemmConfig candidate  = candidate_configs[i];
        const TileShape         tile_shape = get_cta_shape_for_config(candidate.tile);
        const int               occupancy  = occupancies[i];
        if (occupancy == 0) {
            continue;
        }
        // When m already fits inside the chosen tile's height, a taller tile
        // only adds idle rows.
        if (taken && current_m_tile < tile_shape.cta_m && m < current_m_tile) {
            // With m = 20 and a 32-row tile taken, the 64- and 128-row tiles are passed over; at m
            // = 32 they are still scored.
            continue;
        }
        const int64_t ctas          = ceil_div(m, tile_shape.cta_m) * ceil_div(n, tile_shape.cta_n);
        const int64_t ctas_per_wave = static_cast<int64_t>(occupancy) * sm_count;
        // No multiprocessor to run on (a zero or negative count): the
        // candidate cannot be scored, like one with occupancy 0.
        if (ctas_per_wave <= 0) {
            continue;
        }
        for (int split_k_factor = 1; split_k_factor <= max_split_k; ++split_k_factor) {
            if (!is_valid_split_k_factor(
                    m, n, k, tile_shape, split_k_factor, workspace_bytes, for_weight_only != 0)) {
                // Keep going rather than stop, because a larger factor can be valid where a
                // smaller one is not.
                continue;
            }
            // Each slice runs a full grid of CTAs. With 256 CTAs and 216 per wave, factor 1 takes
            // 2 waves and scores 2 - 1.185 = 0.815; factor 2 takes 3 waves and scores 3 - 2.370 =
            // 0.630, which wins.
            const int64_t total_ctas = ctas * split_k_factor;
            const int64_t waves      = (total_ctas + ctas_per_wave - 1) / ctas_per_wave;
            // The fraction of the last wave left idle.
            const float score = static_cast<float>(waves)
                                - static_cast<float>(total_ctas) / static_cast<float>(ctas_per_wave);

            bool take      = false;
            bool new_score = false;
            // Fewer waves may win with a score up to 0.1 worse: 0.45 in 2 waves replaces 0.40 in
            // 3. The stored score then rises to 0.45, so it is not a running minimum.
            if (score < best_score || (waves < best_waves && score < best_score + 0.1f)) {
                take      = true;
                new_score = true;
            }
            else if (score == best_score
                     && (candidate.stage_count > best_config.stage_count || split_k_factor < best_config.k_slices
                         || tile_shape.cta_m > current_m_tile)) {
                // On an exact tie, any one of more stages, a smaller factor or a taller tile is
                // enough, even if the other two get worse.
                take = true;
            }
            if (take) {
                best_config = CutlassGemmConfig{candidate.tile,
                                                split_k_factor > 1 ? SplitKKind::SerialSplitK : SplitKKind::SplitKNone,
                                                split_k_factor,
                                                candidate.stage_count};
                best_waves     = waves;
                current_m_tile = tile_shape.cta_m;
                taken          = true;
                if (new_score) {
                    best_score = score;
                }
            }
        }
    }

    // Reached when no candidate had both a positive CTA count per wave and an admissible factor,
    // for example a weight-only k that is not a multiple of 64, or a split_k_cap below 1 while
    // splitting is considered.
    if (best_config.tile == CutlassTileConfig::TileByHeuristic) {
        throw std::runtime_error("[MW Error] Heurisitc failed to find a valid config.");
    }
    return best_config;
}

}  // namespace morwen
