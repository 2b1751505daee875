#pragma once

#include <cstdint>

// One way of running the mixed-input GEMM: which CTA tile, whether and how far
// k is split, and how many main-loop pipeline stages. Produced by the
// heuristic, turned into a kernel instance by the dispatch; the launchers read
// only k_slices.
namespace morwen {

enum class CutlassTileConfig : int32_t {
    TileUndefined   = 0,
    TileByHeuristic = 1,
    // Tile names of the enumeration that the mixed-input GEMM does not build.
    Tile128x128_Single = 2,
    // CTA 32x128x64, warp 32x32x64.
    Tile32x128x64_Warp32x32x64 = 3,
    Tile64x128_NonWeightOnly   = 4,
    // CTA 64x128x64, warp 64x32x64.
    Tile64x128x64_Warp64x32x64 = 5,
    Tile128x128_NonWeightOnly  = 6,
    // CTA 128x128x64, warp 128x32x64.
    Tile128x128x64_Warp128x32x64 = 7,
};

enum class SplitKKind : int32_t {
    SplitKNone   = 0,
    // k cut into k_slices slices along the grid's z extent, reduced serially
    // through one 4-byte word per output tile of workspace.
    SerialSplitK = 1,
};

struct CutlassGemmConfig {
    CutlassTileConfig tile         = CutlassTileConfig::TileUndefined;
    SplitKKind        split_k_kind = SplitKKind::SplitKNone;
    int               k_slices     = 1;
    int               stage_count  = 2;
};

}  // namespace morwen
