// The fifteen int8 GEMM configurations (generation, CTA rows, stages) with
// their dynamic shared memory and whether it needs the opt-in: the one copy
// that the main-path and the residual tests read.
#pragma once

#include "cutlass_extensions/gemm_configs.h"

namespace mwtest {

struct Config {
    const char* arch;  // mangled arch tag, as it appears in the kernel's name
    int         tm;
    int         stages;
    int         smem;
    bool        opt_in;
};

// Shared memory = stages x (TM x 64 x 2 + 64 x 128 x b) + 256 with b = 2 on
// Volta (fp16 B in shared memory), 1 otherwise; 48 KiB and more opt in.
inline constexpr Config kConfigs[] = {
    {"4Sm70", 32, 2, 41216, false},  {"4Sm70", 64, 2, 49408, true},  {"4Sm70", 128, 2, 65792, true},
    {"4Sm75", 32, 2, 24832, false},  {"4Sm75", 64, 2, 33024, false}, {"4Sm75", 128, 2, 49408, true},
    {"4Sm80", 32, 2, 24832, false},  {"4Sm80", 32, 3, 37120, false}, {"4Sm80", 32, 4, 49408, true},
    {"4Sm80", 64, 2, 33024, false},  {"4Sm80", 64, 3, 49408, true},  {"4Sm80", 64, 4, 65792, true},
    {"4Sm80", 128, 2, 49408, true},  {"4Sm80", 128, 3, 73984, true}, {"4Sm80", 128, 4, 98560, true},
};

inline morwen::CutlassTileConfig tile_of(int tm)
{
    switch (tm) {
        case 32: return morwen::CutlassTileConfig::Tile32x128x64_Warp32x32x64;
        case 64: return morwen::CutlassTileConfig::Tile64x128x64_Warp64x32x64;
        default: return morwen::CutlassTileConfig::Tile128x128x64_Warp128x32x64;
    }
}

}  // namespace mwtest
