// The test instantiations: each kernel below is compiled into every device
// image (empty outside its generation) for the resource report, and to PTX
// for the instruction checks.

#include "test_kernels.cuh"

namespace dqt {

template __global__ void warp_kgroups_kernel<Sm75<32>>(half_t const*, uint8_t const*, half_t const*, float*);
template __global__ void warp_kgroups_kernel<Sm80<32, 2>>(half_t const*, uint8_t const*, half_t const*, float*);
template __global__ void mainloop_kernel<Sm75<32>>(half_t const*, uint8_t const*, half_t const*, float*, int, int,
                                                   int);
template __global__ void mainloop_kernel<Sm80<32, 3>>(half_t const*, uint8_t const*, half_t const*, float*, int,
                                                      int, int);

}  // namespace dqt
