// Built only with the generation gates forced open (MW_GATE_TYPECHECK_ALL):
// the Volta main loops have no device image in the real build, so this is
// where their bodies are compiled at all.

#include "test_kernels.cuh"

namespace dqt {

template __global__ void mainloop_kernel<Sm70<32>>(half_t const*, uint8_t const*, half_t const*, float*, int, int,
                                                   int);
template __global__ void mainloop_kernel<Sm70<64>>(half_t const*, uint8_t const*, half_t const*, float*, int, int,
                                                   int);
template __global__ void mainloop_kernel<Sm70<128>>(half_t const*, uint8_t const*, half_t const*, float*, int, int,
                                                    int);
template __global__ void mainloop_kernel<Sm75<64>>(half_t const*, uint8_t const*, half_t const*, float*, int, int,
                                                   int);

}  // namespace dqt
