// Device stand-in: a small replacement for the device side of the CUDA
// runtime, for machines without a GPU. Test binaries link it ahead of
// libcudart; a Python process can LD_PRELOAD it. It models devices, answers
// the runtime calls the library makes (and those PyTorch makes for CUDA
// tensors, whose memory is host memory here), records launches, memsets and
// attribute calls in call order, and can fail the Nth call of a function.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mwsi_device {
    int cc_major;
    int cc_minor;
    int sm_count;
    int smem_per_sm;            // bytes of shared memory per multiprocessor
    int smem_per_block_optin;   // opt-in maximum of shared memory per block
    int smem_reserved_per_block;  // the runtime's own share of each block (1 KiB on 8.x and later)
    int max_blocks_per_sm;
    int max_threads_per_sm;
    int max_threads_per_block;
} mwsi_device;

enum mwsi_event_kind {
    MWSI_LAUNCH            = 1,
    MWSI_MEMSET            = 2,
    MWSI_FUNC_SET_ATTRIBUTE = 3,
    MWSI_OCCUPANCY_QUERY   = 4,
};

typedef struct mwsi_event {
    int                  kind;
    const char*          kernel_name;   // demangled device name; "" when unknown
    const void*          func;          // host stub
    unsigned             grid[3];
    unsigned             block[3];
    size_t               shared_bytes;  // dynamic shared memory (launch, occupancy)
    void*                stream;
    const unsigned char* arg_bytes;     // launch: copy of the first argument
    size_t               arg_size;
    void*                ptr;           // memset destination
    int                  value;         // memset value, attribute value
    size_t               count;         // memset bytes
    int                  attribute;     // cudaFuncAttribute
    int                  device;        // current device at the call
    int                  result;        // cudaError_t the call returned
} mwsi_event;

// Back to the defaults: one device like an A100 (sm 80), no records, no
// failures, no occupancy overrides. Also clears every thread's last error.
void mwsi_reset(void);

// Devices. A preset fills a model of a well-known part for an SM version
// (70, 75, 80, 86, 89, 90); unknown versions get sm 80 resources.
void mwsi_preset(int sm, mwsi_device* out);
// The setters return 0 on success, -1 for an index out of range or no props,
// and -2, saying so on stderr, when the process's CUDA runtime calls do not
// reach the stand-in (loaded with dlopen, as ctypes.CDLL does, after
// libcudart rather than preloaded): its devices would answer nothing.
int mwsi_set_device_count(int count);
int mwsi_set_device(int index, const mwsi_device* props);
// Shorthand: device `index` becomes the preset for `sm`.
int mwsi_set_device_sm(int index, int sm);

// Occupancy answer for a kernel (host stub), or for every kernel when
// func is NULL; -1 removes the override.
void mwsi_set_occupancy(const void* func, int blocks);

// Fail the nth (1-based) next call of the named runtime function with error.
// Several may be armed at once. The failing call still counts and records.
void mwsi_fail_call(const char* function, int nth, int error);
// How often the named function was called since the last reset.
int mwsi_call_count(const char* function);

// Launch records keep this many bytes of the first kernel argument (0: none).
void mwsi_set_first_arg_bytes(size_t bytes);

int mwsi_event_count(void);
// 0 on success, -1 when i is out of range. Pointers stay valid until reset.
int mwsi_event_get(int i, mwsi_event* out);

// SM versions of the machine-code images registered for a kernel's module,
// written to out (up to max); returns how many there are.
int mwsi_kernel_images(const void* func, int* out, int max);

// The mangled names of the kernels registered so far (registration happens
// at load time, so reset keeps them), written to out (up to max); returns how
// many there are. Pointers stay valid for the process's life.
int mwsi_registered_kernels(const char** out, int max);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <vector>

namespace mwsi {

// Every event recorded since the last reset, in call order.
inline std::vector<mwsi_event> events()
{
    std::vector<mwsi_event> out(static_cast<size_t>(mwsi_event_count()));
    for (size_t i = 0; i < out.size(); ++i) {
        mwsi_event_get(static_cast<int>(i), &out[i]);
    }
    return out;
}

// The recorded events of one kind, in call order.
inline std::vector<mwsi_event> events_of_kind(int kind)
{
    std::vector<mwsi_event> out;
    for (const mwsi_event& e : events()) {
        if (e.kind == kind) {
            out.push_back(e);
        }
    }
    return out;
}

}  // namespace mwsi
#endif
