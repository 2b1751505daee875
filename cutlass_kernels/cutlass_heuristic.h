#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cutlass_extensions/gemm_configs.h"

namespace morwen {

// CTA extent of a tile choice in output rows (m) and columns (n).
struct TileShape {
    int cta_m;
    int cta_n;
};

TileShape get_cta_shape_for_config(CutlassTileConfig tile);

std::vector<CutlassTileConfig> get_candidate_tiles(bool for_weight_only, bool single_tile_only);

// Tile-major: each tile with 2 stages, and from SM 80 up also with 3 and 4.
std::vector<CutlassGemmConfig> get_candidate_configs(int sm, bool for_weight_only, bool single_tile_only);

bool is_valid_split_k_factor(int64_t   m,
                             int64_t   n,
                             int64_t   k,
                             TileShape tile_shape,
                             int       split_k_factor,
                             size_t    workspace_bytes,
                             bool      for_weight_only);

// Scores every candidate with a nonzero occupancy and every admissible
// split-k factor by the idle fraction of the last wave of CTAs.
CutlassGemmConfig estimate_best_config_from_occupancies(const std::vector<CutlassGemmConfig>& candidate_configs,
                                                        const std::vector<int>&               occupancies,
                                                        int64_t                               m,
                                                        int64_t                               n,
                                                        int64_t                               k,
                                                        int                                   split_k_cap,
                                                        size_t                                workspace_bytes,
                                                        int                                   sm_count,
                                                        int                                   for_weight_only);

}  // namespace morwen
