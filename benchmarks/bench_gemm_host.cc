// Host time of one GEMM call: m = 16, n = k = 4096 at SM 80, the stand-in
// answering the CUDA runtime. Every call builds a runner, probes the nine
// candidates' occupancy, runs the heuristic and launches once.
//
// Built twice: here against the library's launcher instances, and in
// tests/bench_seam against the recording launchers (no kernel code at all),
// which isolates the runner, heuristic and dispatch.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "mw_standin.h"
#include "utils/logger.h"

// Defined by the seam build to forget its records between batches.
extern "C" __attribute__((weak)) void mwbench_seam_reset();

namespace {

const char* const kRuntimeFunctions[] = {
    "cudaGetDevice",       "cudaDeviceGetAttribute", "cudaFuncSetAttribute",
    "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags",
    "cudaMemsetAsync",     "cudaLaunchKernel",       "cudaGetLastError",
    "cudaPeekAtLastError",
};

void reset_recorders()
{
    mwsi_reset();
    mwsi_set_device_sm(0, 80);
    if (mwbench_seam_reset != nullptr) {
        mwbench_seam_reset();
    }
}

void gemm(int m, int n, int k)
{
    // Distinct, 16-byte aligned stand-in addresses; nothing reads them.
    const auto* A = reinterpret_cast<const cutlass::half_t*>(uintptr_t{0x100000});
    const auto* B = reinterpret_cast<const unsigned char*>(uintptr_t{0x200000});
    const auto* s = reinterpret_cast<const cutlass::half_t*>(uintptr_t{0x300000});
    auto*       C = reinterpret_cast<cutlass::half_t*>(uintptr_t{0x400000});
    morwen::gemm_fp16_int(A, B, s, C, m, n, k, nullptr, 0, nullptr);
}

void BM_GemmFp16IntHost(benchmark::State& state)
{
    const int m = static_cast<int>(state.range(0));
    const int n = 4096;
    const int k = 4096;
    reset_recorders();
    morwen::Logger::getLogger();  // its first use makes a runtime call of its own

    // One call alone, to count its runtime calls.
    try {
        gemm(m, n, k);
    }
    catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    int total = 0;
    for (const char* f : kRuntimeFunctions) {
        total += mwsi_call_count(f);
    }
    state.counters["runtime_calls"]     = total;
    state.counters["cudaGetDevice"]     = mwsi_call_count("cudaGetDevice");
    state.counters["attribute_queries"] = mwsi_call_count("cudaDeviceGetAttribute");
    state.counters["occupancy_queries"] = mwsi_call_count("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags");
    state.counters["launches"]          = mwsi_call_count("cudaLaunchKernel");

    int64_t calls = 0;
    for (auto _ : state) {
        gemm(m, n, k);
        // The stand-in and the seam keep a record of every call.
        if (++calls % 4096 == 0) {
            state.PauseTiming();
            reset_recorders();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(calls);
}

BENCHMARK(BM_GemmFp16IntHost)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
