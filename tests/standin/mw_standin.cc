// Device stand-in: see mw_standin.h. Everything here runs on the host; no
// kernel body ever executes.
#include "mw_standin.h"

#include <cuda_runtime_api.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One entry per registered fat binary. State::modules keeps these for the life of the process and
// does not remove them on unregistration, so a module's index stays a valid reference from
// Kernel::module.
struct Module {
    std::vector<int> images;  // SM versions of the machine-code entries
};

// One registered kernel, stored under the address of its host stub. The module index says which
// images could run it, and max_dynamic_smem is the limit that cudaFuncSetAttribute raises and that
// both the occupancy model and the launch check enforce. It starts at 48 KiB and mwsi_reset puts
// it back there.
struct Kernel {
    std::string mangled;
    std::string demangled;
    int         module = -1;
    int         max_dynamic_smem = 48 * 1024;  // cudaFuncAttributeMaxDynamicSharedMemorySize
};

// A one-shot failure waiting for a runtime function, matched by the name string that function
// passes to count_call. With remaining at 0 the next call fails.
struct Armed {
    std::string function;
    int         remaining;  // calls still to pass before the failing one
    cudaError_t error;
};

// Launch geometry parked between the push in the caller's launch expression and the pop in the
// kernel's stub.
struct PendingConfig {
    dim3         grid;
    dim3         block;
    size_t       shared = 0;
    cudaStream_t stream = nullptr;
};

// Everything the process shares, guarded by mutex. Events hold raw pointers into names and args,
// which is why these are deques: appending to a deque leaves existing elements where they are,
// while a vector could move them. The three must be cleared together.
struct State {
    std::mutex                        mutex;
    std::vector<mwsi_device>          devices;
    std::vector<Module>               modules;
    std::map<const void*, Kernel>     kernels;
    // Fixed answers for the occupancy query. An entry for the function wins over occupancy_all,
    // and a negative occupancy_all means that no general override is set.
    std::map<const void*, int>        occupancy_by_func;
    int                               occupancy_all = -1;
    std::vector<Armed>                armed;
    // Calls per function name, failed ones included.
    std::map<std::string, int>        calls;
    // How many bytes of a launch's first argument to copy into its event; 0 turns the copy off.
    size_t                            first_arg_bytes = 0;
    std::deque<mwsi_event>            events;
    std::deque<std::string>           names;  // stable storage for event kernel names
    std::deque<std::vector<unsigned char>> args;
    unsigned                          generation = 0;  // bumps on reset: threads drop stale errors
};

// The function-local static is built on first use, so registration code that runs from other
// units' static constructors finds a ready State with one SM 80 device whatever the initialization
// order.
State& state()
{
    static State* s = [] {
        auto* st = new State();  // never destroyed: registration may run during exit
        mwsi_device d;
        mwsi_preset(80, &d);
        st->devices.push_back(d);
        return st;
    }();
    return *s;
}

// What the CUDA runtime keeps per host thread: the current device, the sticky last error and the
// stack of pushed launch configurations.
struct ThreadState {
    int         device     = 0;
    cudaError_t last_error = cudaSuccess;
    unsigned    generation = 0;
    std::vector<PendingConfig> configs;
};

// Takes no lock, because push_event calls it while its caller already holds the mutex. A reset
// cannot reach other threads' thread-local data, so it bumps State::generation and each thread
// notices the difference here on its next use, dropping its error and returning to device 0.
// Pushed configurations are left alone, since a launch may be between push and pop.
ThreadState& thread_state()
{
    thread_local ThreadState t;
    State& s = state();
    if (t.generation != s.generation) {
        t.generation = s.generation;
        t.last_error = cudaSuccess;
        t.device     = 0;
    }
    return t;
}

// Counts the call and says whether an armed failure fires on it. Call with the lock held.
cudaError_t count_call(State& s, const char* function)
{
    s.calls[function] += 1;
    // With remaining = 2, the first two matching calls lower it to 1 and then 0, and the third
    // call returns the error. The entry is erased as it fires, so later calls succeed again. The
    // return also ends the walk: entries further down the list do not count the call that fired.
    for (auto it = s.armed.begin(); it != s.armed.end(); ++it) {
        if (it->function == function) {
            if (it->remaining == 0) {
                const cudaError_t e = it->error;
                s.armed.erase(it);
                return e;
            }
            it->remaining -= 1;
        }
    }
    return cudaSuccess;
}

// Last step of the runtime calls that can fail. A success leaves an earlier error in place, as in
// CUDA, where the last error stays until cudaGetLastError reads it.
cudaError_t finish(cudaError_t e)
{
    if (e != cudaSuccess) {
        thread_state().last_error = e;
    }
    return e;
}

// Falls back to the given name when it is not a valid C++ mangled name, as with a kernel declared
// extern "C". The demangler's result comes from malloc, so it is copied into a string and released
// with free.
std::string demangle(const char* name)
{
    int   status = 0;
    char* d      = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || d == nullptr) {
        std::free(d);
        return name;
    }
    std::string out(d);
    std::free(d);
    return out;
}

// Bounds-checked lookup, null when the index names no device. The pointer goes into the devices
// vector, which the setters can resize, so use it only while holding the lock.
const mwsi_device* device_at(State& s, int index)
{
    if (index < 0 || index >= static_cast<int>(s.devices.size())) {
        return nullptr;
    }
    return &s.devices[index];
}

// Appends a zeroed event stamped with the calling thread's current device. The reference stays
// good while the caller fills it in, since the lock is held and appending to a deque moves
// nothing. Callers push before they validate, so refused calls are logged too, and they must store
// the outcome in result themselves.
mwsi_event& push_event(State& s, int kind)
{
    s.events.emplace_back();
    mwsi_event& e = s.events.back();
    std::memset(&e, 0, sizeof(e));
    e.kind        = kind;
    // An empty string instead of null lets readers treat the name as a C string even for events
    // without a known kernel.
    e.kernel_name = "";
    e.device      = thread_state().device;
    return e;
}

// Gives the event its own copy of the demangled name, so the pointer does not depend on the kernel
// entry, which a later registration at the same address replaces. An unregistered function keeps
// the empty name.
void set_event_name(State& s, mwsi_event& e, const void* func)
{
    auto it = s.kernels.find(func);
    if (it != s.kernels.end()) {
        s.names.push_back(it->second.demangled);
        e.kernel_name = s.names.back().c_str();
    }
}

// Fat binary container: a header, then entries each with its own header.
// Entry kind 2 is an ELF (machine code) image; its SM version is at byte 28.
struct FatHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t header_size;
    uint64_t fat_size;
};
struct FatEntry {
    uint16_t kind;
    uint16_t version;
    uint32_t header_size;
    uint64_t padded_payload_size;
    uint32_t unknown0;
    uint32_t payload_size;
    uint32_t flags;
    uint32_t sm;
};
constexpr uint32_t kFatMagic     = 0xBA55ED50u;
constexpr int      kWrapperMagic = 0x466243b1;

// The record passed to __cudaRegisterFatBinary; its data pointer leads to the container that
// starts with FatHeader.
struct FatWrapper {
    int                       magic;
    int                       version;
    const unsigned long long* data;
    void*                     filename_or_fatbins;
};

// Lists the SM versions of the machine-code entries in container order. A null wrapper, a wrong
// magic number or a null data pointer yields an empty list, and kernels of such a module are then
// refused with cudaErrorNoKernelImageForDevice.
std::vector<int> read_images(const void* fat_cubin)
{
    std::vector<int> images;
    const auto* w = static_cast<const FatWrapper*>(fat_cubin);
    if (w == nullptr || w->magic != kWrapperMagic || w->data == nullptr) {
        return images;
    }
    const auto* base = reinterpret_cast<const unsigned char*>(w->data);
    FatHeader   h;
    std::memcpy(&h, base, sizeof(h));
    if (h.magic != kFatMagic) {
        return images;
    }
    // The walk goes from entry header to entry header and does not touch the payloads. With a
    // 16-byte header and fat_size 200, end is 216; a first entry with header_size 64 and padded
    // payload 136 moves off from 16 to 216, where no further FatEntry fits and the loop stops.
    size_t off = h.header_size;
    size_t end = h.header_size + h.fat_size;
    while (off + sizeof(FatEntry) <= end) {
        FatEntry e;
        // Copied out rather than read through a cast pointer, so the entry's alignment in the
        // container does not matter.
        std::memcpy(&e, base + off, sizeof(e));
        // An entry with no header size cannot be a real one; stopping here also keeps an all-zero
        // entry from holding off in place forever.
        if (e.header_size == 0) {
            break;
        }
        if (e.kind == 2) {
            images.push_back(static_cast<int>(e.sm));
        }
        // Advances by the padded size, not payload_size, because the next entry starts after the
        // padding.
        off += e.header_size + e.padded_payload_size;
    }
    return images;
}

// Machine code for sm_XY runs on X.Z for Z >= Y (same major).
bool has_image_for(const std::vector<int>& images, int sm)
{
    return std::any_of(images.begin(), images.end(),
                       [sm](int img) { return img / 10 == sm / 10 && img % 10 <= sm % 10; });
}

// A kernel whose module holds no machine code for the device cannot be
// queried or configured there either: the runtime answers like the launch.
bool runnable_on(State& s, const Kernel& k, const mwsi_device& d)
{
    return has_image_for(s.modules[static_cast<size_t>(k.module)].images, d.cc_major * 10 + d.cc_minor);
}

// Blocks of one kernel that fit on an SM, as the smallest of the block, thread and shared-memory
// limits. On the SM 80 preset, 128 threads with 48 KiB of dynamic memory give min(32, 2048 / 128 =
// 16), then 164 KiB / (48 + 1) KiB = 3, so the answer is 3. Impossible requests give 0 rather than
// an error. Static shared memory does not enter the count.
int model_occupancy(const mwsi_device& d, const Kernel* k, int block_threads, size_t dyn_smem)
{
    if (block_threads <= 0 || block_threads > d.max_threads_per_block) {
        return 0;
    }
    const int max_dyn = k != nullptr ? k->max_dynamic_smem : 48 * 1024;
    if (dyn_smem > static_cast<size_t>(max_dyn)) {
        return 0;
    }
    // Threads are taken up in whole warps of 32, so a block of 100 threads is charged as 128.
    const int warps_threads = (block_threads + 31) / 32 * 32;
    int       blocks        = std::min(d.max_blocks_per_sm, d.max_threads_per_sm / warps_threads);
    const size_t per_block  = dyn_smem + static_cast<size_t>(d.smem_reserved_per_block);
    // Presets 70 and 75 reserve nothing per block, so a query without dynamic memory would
    // otherwise divide by zero; shared memory then sets no limit.
    if (per_block > 0) {
        blocks = std::min<int>(blocks, static_cast<int>(static_cast<size_t>(d.smem_per_sm) / per_block));
    }
    return std::max(blocks, 0);
}

// Whether the process's CUDA runtime calls reach this library: the
// definitions the global symbol scope resolves (the scope the library and
// PyTorch bind their runtime calls to) must be ours. Loaded by ctypes.CDLL
// after libcudart, it is only asked by its callers: the runtime calls keep
// going to libcudart, and a modeled device would answer nothing.
bool calls_reach_standin()
{
    Dl_info own{};
    if (dladdr(reinterpret_cast<const void*>(&state), &own) == 0) {
        return false;
    }
    // Both names must resolve into this library; a missing symbol counts as not reached.
    for (const char* name : {"cudaGetDevice", "cudaDeviceGetAttribute"}) {
        Dl_info     found{};
        const void* sym = dlsym(RTLD_DEFAULT, name);
        if (sym == nullptr || dladdr(sym, &found) == 0 || found.dli_fbase != own.dli_fbase) {
            return false;
        }
    }
    return true;
}

// The setters' refusal when the runtime calls do not reach the stand-in.
int refuse_unreached()
{
    Dl_info own{};
    const char* path = dladdr(reinterpret_cast<const void*>(&state), &own) != 0 && own.dli_fname != nullptr
                           ? own.dli_fname
                           : "libmw_standin.so";
    std::fprintf(stderr,
                 "mw_standin: this process's CUDA runtime calls do not reach the stand-in; start the process with "
                 "LD_PRELOAD=%s\n",
                 path);
    return -2;
}

}  // namespace

// ---------------------------------------------------------------------------
// Control interface
// ---------------------------------------------------------------------------
extern "C" {

// Fills the whole struct, so callers may pass an uninitialized one. In each preset the per-block
// opt-in limit equals the SM's shared memory less the reserved part, for example 100 - 1 = 99 KiB
// for 86. A version without its own case keeps its own major and minor but gets the SM 80
// resources: 81 reports 8.1 with 164 KiB per SM.
void mwsi_preset(int sm, mwsi_device* out)
{
    mwsi_device d{};
    d.cc_major              = sm / 10;
    d.cc_minor              = sm % 10;
    d.max_threads_per_block = 1024;
    switch (sm) {
        case 70:  // V100
            d.sm_count = 80, d.smem_per_sm = 96 * 1024, d.smem_per_block_optin = 96 * 1024;
            d.smem_reserved_per_block = 0, d.max_blocks_per_sm = 32, d.max_threads_per_sm = 2048;
            break;
        case 75:  // T4
            d.sm_count = 40, d.smem_per_sm = 64 * 1024, d.smem_per_block_optin = 64 * 1024;
            d.smem_reserved_per_block = 0, d.max_blocks_per_sm = 16, d.max_threads_per_sm = 1024;
            break;
        case 86:  // A10
            d.sm_count = 72, d.smem_per_sm = 100 * 1024, d.smem_per_block_optin = 99 * 1024;
            d.smem_reserved_per_block = 1024, d.max_blocks_per_sm = 16, d.max_threads_per_sm = 1536;
            break;
        case 89:  // L4
            d.sm_count = 58, d.smem_per_sm = 100 * 1024, d.smem_per_block_optin = 99 * 1024;
            d.smem_reserved_per_block = 1024, d.max_blocks_per_sm = 24, d.max_threads_per_sm = 1536;
            break;
        case 90:  // H100 SXM
            d.sm_count = 132, d.smem_per_sm = 228 * 1024, d.smem_per_block_optin = 227 * 1024;
            d.smem_reserved_per_block = 1024, d.max_blocks_per_sm = 32, d.max_threads_per_sm = 2048;
            break;
        default:  // A100 resources (sm 80)
            d.sm_count = 108, d.smem_per_sm = 164 * 1024, d.smem_per_block_optin = 163 * 1024;
            d.smem_reserved_per_block = 1024, d.max_blocks_per_sm = 32, d.max_threads_per_sm = 2048;
            break;
    }
    *out = d;
}

// Returns to one SM 80 device with no overrides, armed failures, counts or events. Modules and
// kernels stay, because registration normally runs once at load and would not be repeated; only
// their dynamic-memory limits go back to 48 KiB. Name and argument pointers taken from earlier
// events are invalid afterwards.
void mwsi_reset(void)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices.clear();
    mwsi_device d;
    mwsi_preset(80, &d);
    s.devices.push_back(d);
    s.occupancy_by_func.clear();
    s.occupancy_all = -1;
    s.armed.clear();
    s.calls.clear();
    s.first_arg_bytes = 0;
    s.events.clear();
    s.names.clear();
    s.args.clear();
    for (auto& kv : s.kernels) {
        kv.second.max_dynamic_smem = 48 * 1024;
    }
    // Tells the threads, through thread_state, that their device and last error are out of date.
    s.generation += 1;
}

// Devices that remain keep their properties and added ones start as SM 80. A negative count is
// treated as 0, which makes the device queries answer cudaErrorNoDevice. Threads are not moved:
// one whose current device was removed gets cudaErrorInvalidDevice on its next launch or occupancy
// query.
int mwsi_set_device_count(int count)
{
    if (!calls_reach_standin()) {
        return refuse_unreached();
    }
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    mwsi_device                 d;
    mwsi_preset(80, &d);
    s.devices.resize(static_cast<size_t>(std::max(count, 0)), d);
    return 0;
}

// Replaces the properties of an existing device and does not add one; raise the count first. The
// struct is stored as given, without checking that its values agree with each other.
int mwsi_set_device(int index, const mwsi_device* props)
{
    if (!calls_reach_standin()) {
        return refuse_unreached();
    }
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (index < 0 || index >= static_cast<int>(s.devices.size()) || props == nullptr) {
        return -1;
    }
    s.devices[index] = *props;
    return 0;
}

int mwsi_set_device_sm(int index, int sm)
{
    mwsi_device d;
    mwsi_preset(sm, &d);
    return mwsi_set_device(index, &d);
}

// A null func sets the answer for all kernels, and a negative value there switches it off. For one
// function a negative value removes its entry. Zero is a real override: the query then reports
// that no block fits.
void mwsi_set_occupancy(const void* func, int blocks)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (func == nullptr) {
        s.occupancy_all = blocks;
    }
    else if (blocks < 0) {
        s.occupancy_by_func.erase(func);
    }
    else {
        s.occupancy_by_func[func] = blocks;
    }
}

// nth counts from 1 starting at the next call, so nth = 3 is stored as remaining = 2 and the third
// call fails; values below 1 act as 1. The name must equal the string the entry point counts
// under, which for all launch entry points is "cudaLaunchKernel".
void mwsi_fail_call(const char* function, int nth, int error)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed.push_back(Armed{function, std::max(nth, 1) - 1, static_cast<cudaError_t>(error)});
}

int mwsi_call_count(const char* function)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto                        it = s.calls.find(function);
    return it == s.calls.end() ? 0 : it->second;
}

// Applies to later launches. The size must not exceed the first parameter of the kernels launched
// while it is set, since launch copies that many bytes from the argument's address without knowing
// its type.
void mwsi_set_first_arg_bytes(size_t bytes)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.first_arg_bytes = bytes;
}

int mwsi_event_count(void)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.events.size());
}

// Copies the struct but not what it points to: kernel_name and arg_bytes still refer to storage
// here and last until mwsi_reset.
int mwsi_event_get(int i, mwsi_event* out)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (i < 0 || i >= static_cast<int>(s.events.size()) || out == nullptr) {
        return -1;
    }
    *out = s.events[static_cast<size_t>(i)];
    return 0;
}

// Returns the full number of images even when max is smaller, so a caller can ask with max = 0 and
// then size its buffer. An unknown function gives 0, the same as a module without machine code.
int mwsi_kernel_images(const void* func, int* out, int max)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto                        it = s.kernels.find(func);
    if (it == s.kernels.end() || it->second.module < 0) {
        return 0;
    }
    const auto& images = s.modules[static_cast<size_t>(it->second.module)].images;
    for (int i = 0; i < static_cast<int>(images.size()) && i < max; ++i) {
        out[i] = images[static_cast<size_t>(i)];
    }
    return static_cast<int>(images.size());
}

// Writes at most max mangled names and returns the total; out may be null to ask for the count
// alone. The order follows the stub addresses, the map's key, so it can differ between runs. The
// strings belong to the kernel entries.
int mwsi_registered_kernels(const char** out, int max)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int                         i = 0;
    for (const auto& kv : s.kernels) {
        if (i < max && out != nullptr) {
            out[i] = kv.second.mangled.c_str();
        }
        ++i;
    }
    return i;
}

// ---------------------------------------------------------------------------
// Registration entry points called by nvcc's generated host code
// ---------------------------------------------------------------------------
void** __cudaRegisterFatBinary(void* fat_cubin)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.modules.push_back(Module{read_images(fat_cubin)});
    // The handle only has to be unique: it carries the module's index.
    auto** handle = new void*[1];
    handle[0]     = reinterpret_cast<void*>(static_cast<uintptr_t>(s.modules.size() - 1));
    return handle;
}

void __cudaRegisterFatBinaryEnd(void** /*handle*/) {}

// Releases the handle only. The module and its kernels stay in State, so indices held by other
// kernels do not shift.
void __cudaUnregisterFatBinary(void** handle)
{
    delete[] handle;
}

// Ties the host stub's address, which launches and queries later pass as func, to its names and
// module. Registering the same address again replaces the entry, which also returns its
// dynamic-memory limit to 48 KiB.
void __cudaRegisterFunction(void**       handle,
                            const char*  host_fun,
                            char*        /*device_fun*/,
                            const char*  device_name,
                            int          /*thread_limit*/,
                            uint3*       /*tid*/,
                            uint3*       /*bid*/,
                            dim3*        /*bdim*/,
                            dim3*        /*gdim*/,
                            int*         /*wsize*/)
{
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Kernel                      k;
    k.mangled   = device_name;
    k.demangled = demangle(device_name);
    k.module    = static_cast<int>(reinterpret_cast<uintptr_t>(handle[0]));
    s.kernels[static_cast<const void*>(host_fun)] = std::move(k);
}

// Device variables are not modeled; these exist so that the generated registration code links and
// runs.
void __cudaRegisterVar(void**, char*, char*, const char*, int, size_t, int, int) {}
void __cudaRegisterManagedVar(void**, void**, char*, const char*, int, size_t, int, int) {}

// First half of a kernel call written with <<<...>>>. The 0 returned tells the generated code to
// go on and call the stub, which pops this entry. The stack is per thread, so launches from
// different threads cannot take each other's geometry.
unsigned __cudaPushCallConfiguration(dim3 grid, dim3 block, size_t shared, struct CUstream_st* stream)
{
    thread_state().configs.push_back(PendingConfig{grid, block, shared, stream});
    return 0;
}

// Takes the most recent push, so a launch nested in another's argument list gets its own entry. On
// an empty stack the outputs stay untouched and the error is returned without becoming the
// thread's last error.
cudaError_t __cudaPopCallConfiguration(dim3* grid, dim3* block, size_t* shared, void* stream)
{
    ThreadState& t = thread_state();
    if (t.configs.empty()) {
        return cudaErrorMissingConfiguration;
    }
    const PendingConfig c = t.configs.back();
    t.configs.pop_back();
    *grid                                  = c.grid;
    *block                                 = c.block;
    *shared                                = c.shared;
    *static_cast<cudaStream_t*>(stream)    = c.stream;
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Runtime API
// ---------------------------------------------------------------------------
cudaError_t cudaGetDeviceCount(int* count)
{
    State&                       s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    cudaError_t                  e = count_call(s, "cudaGetDeviceCount");
    if (e == cudaSuccess) {
        *count = static_cast<int>(s.devices.size());
        if (s.devices.empty()) {
            e = cudaErrorNoDevice;
        }
    }
    lock.unlock();
    return finish(e);
}

cudaError_t cudaGetDevice(int* device)
{
    State&                       s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    cudaError_t                  e = count_call(s, "cudaGetDevice");
    if (e == cudaSuccess && s.devices.empty()) {
        e = cudaErrorNoDevice;
    }
    lock.unlock();
    if (e == cudaSuccess) {
        *device = thread_state().device;
    }
    return finish(e);
}

// The thread's current device changes only after the index has been checked, so a failed call
// leaves the old one selected.
cudaError_t cudaSetDevice(int device)
{
    State&                       s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    cudaError_t                  e = count_call(s, "cudaSetDevice");
    if (e == cudaSuccess && device_at(s, device) == nullptr) {
        e = cudaErrorInvalidDevice;
    }
    lock.unlock();
    if (e == cudaSuccess) {
        thread_state().device = device;
    }
    return finish(e);
}

// Takes the device from the parameter, not from the thread. On failure value is not written; an
// attribute outside the list gives cudaErrorInvalidValue, so code that starts asking for a new one
// needs a case here.
cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device)
{
    State&                       s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    cudaError_t                  e = count_call(s, "cudaDeviceGetAttribute");
    const mwsi_device*           d = device_at(s, device);
    if (e == cudaSuccess && d == nullptr) {
        e = cudaErrorInvalidDevice;
    }
    if (e == cudaSuccess) {
        switch (attr) {
            case cudaDevAttrComputeCapabilityMajor: *value = d->cc_major; break;
            case cudaDevAttrComputeCapabilityMinor: *value = d->cc_minor; break;
            case cudaDevAttrMultiProcessorCount: *value = d->sm_count; break;
            case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = d->smem_per_sm; break;
            case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = d->smem_per_block_optin; break;
            // The default limit without opt-in, the same 48 KiB that a kernel's max_dynamic_smem
            // starts with.
            case cudaDevAttrMaxSharedMemoryPerBlock: *value = 48 * 1024; break;
            case cudaDevAttrMaxBlocksPerMultiprocessor: *value = d->max_blocks_per_sm; break;
            case cudaDevAttrMaxThreadsPerMultiProcessor: *value = d->max_threads_per_sm; break;
            case cudaDevAttrMaxThreadsPerBlock: *value = d->max_threads_per_block; break;
            case cudaDevAttrWarpSize: *value = 32; break;
            default: e = cudaErrorInvalidValue; break;
        }
    }
    lock.unlock();
    return finish(e);
}

// The checks run from an armed failure through unknown kernel and missing image to the value
// range, and the first that fails decides the result. The event is logged in each case.
cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value)
{
    State&                       s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    cudaError_t                  e  = count_call(s, "cudaFuncSetAttribute");
    mwsi_event&                  ev = push_event(s, MWSI_FUNC_SET_ATTRIBUTE);
    ev.func                         = func;
    ev.attribute                    = static_cast<int>(attr);
    ev.value                        = value;
    set_event_name(s, ev, func);
    auto               kit = s.kernels.find(func);
    const mwsi_device* d   = device_at(s, thread_state().device);
    if (e == cudaSuccess && kit == s.kernels.end()) {
        e = cudaErrorInvalidDeviceFunction;
    }
    if (e == cudaSuccess && d != nullptr && !runnable_on(s, kit->second, *d)) {
        e = cudaErrorNoKernelImageForDevice;
    }
    if (e == cudaSuccess && attr == cudaFuncAttributeMaxDynamicSharedMemorySize) {
        // The ceiling is the current device's opt-in size, but the limit is stored with the kernel
        // and not per device. On the SM 80 preset 163 * 1024 is accepted and one byte more is
        // refused.
        if (d == nullptr || value < 0 || value > d->smem_per_block_optin) {
            e = cudaErrorInvalidValue;
        }
        else {
            kit->second.max_dynamic_smem = value;
        }
    }
    ev.result = e;
    lock.unlock();
    return finish(e);
}

// Answers from the function's override, then the general one, then model_occupancy. The kernel,
// device and image checks come first, so an override cannot hide a missing image. The event's
// value is the number returned, or 0 when the query failed.
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int*         num_blocks,
                                                                   const void*  func,
                                                                   int          block_size,
                                                                   size_t       dynamic_smem,
                                                                   unsigned int /*flags*/)
{
    State&                       s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    cudaError_t                  e  = count_call(s, "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags");
    mwsi_event&                  ev = push_event(s, MWSI_OCCUPANCY_QUERY);
    ev.func                         = func;
    ev.block[0]                     = static_cast<unsigned>(block_size);
    // The query knows a total thread count and no shape, so the event records it as block_size x 1
    // x 1.
    ev.block[1] = ev.block[2] = 1;
    ev.shared_bytes                 = dynamic_smem;
    set_event_name(s, ev, func);
    auto               kit = s.kernels.find(func);
    const mwsi_device* d   = device_at(s, thread_state().device);
    if (e == cudaSuccess && kit == s.kernels.end()) {
        e = cudaErrorInvalidDeviceFunction;
    }
    if (e == cudaSuccess && d == nullptr) {
        e = cudaErrorInvalidDevice;
    }
    if (e == cudaSuccess && !runnable_on(s, kit->second, *d)) {
        e = cudaErrorNoKernelImageForDevice;
    }
    if (e == cudaSuccess) {
        auto o = s.occupancy_by_func.find(func);
        if (o != s.occupancy_by_func.end()) {
            *num_blocks = o->second;
        }
        else if (s.occupancy_all >= 0) {
            *num_blocks = s.occupancy_all;
        }
        else {
            *num_blocks = model_occupancy(*d, &kit->second, block_size, dynamic_smem);
        }
        ev.value = *num_blocks;
    }
    ev.result = e;
    lock.unlock();
    return finish(e);
}

// Logs the request and its arguments but writes nothing to ptr. A null pointer is accepted when
// count is 0.
cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream)
{
    State&                       s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    cudaError_t                  e  = count_call(s, "cudaMemsetAsync");
    mwsi_event&                  ev = push_event(s, MWSI_MEMSET);
    ev.ptr                          = ptr;
    ev.value                        = value;
    ev.count                        = count;
    ev.stream                       = stream;
    if (e == cudaSuccess && ptr == nullptr && count > 0) {
        e = cudaErrorInvalidValue;
    }
    ev.result = e;
    lock.unlock();
    return finish(e);
}

static cudaError_t launch(const void* func, dim3 grid, dim3 block, void** args, size_t shared, cudaStream_t stream);

// CUDA 13's generated launch code resolves a kernel handle once per stub and
// launches through it; the handle here is the stub address itself.
cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* func)
{
    *kernel = reinterpret_cast<cudaKernel_t>(const_cast<void*>(func));
    return cudaSuccess;
}

char __cudaInitModule(void** /*handle*/)
{
    return 1;
}

// This entry point, its _ptsz variant (per-thread default stream) and cudaLaunchKernel all go
// through launch, so they share one call count, one armed-failure name and one event kind.
cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 grid, dim3 block, void** args, size_t shared, cudaStream_t stream)
{
    return launch(reinterpret_cast<const void*>(kernel), grid, block, args, shared, stream);
}

cudaError_t __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 grid, dim3 block, void** args, size_t shared,
                                    cudaStream_t stream)
{
    return launch(reinterpret_cast<const void*>(kernel), grid, block, args, shared, stream);
}

cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args, size_t shared, cudaStream_t stream)
{
    return launch(func, grid, block, args, shared, stream);
}

// Checks a launch the way the device would and records it without running anything. The geometry,
// name and argument bytes are stored before the checks, so a refused launch can be inspected as
// well.
static cudaError_t launch(const void* func, dim3 grid, dim3 block, void** args, size_t shared, cudaStream_t stream)
{
    State&                       s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    cudaError_t                  e  = count_call(s, "cudaLaunchKernel");
    mwsi_event&                  ev = push_event(s, MWSI_LAUNCH);
    ev.func                         = func;
    ev.grid[0] = grid.x, ev.grid[1] = grid.y, ev.grid[2] = grid.z;
    ev.block[0] = block.x, ev.block[1] = block.y, ev.block[2] = block.z;
    ev.shared_bytes = shared;
    ev.stream       = stream;
    set_event_name(s, ev, func);
    // args[0] is the address of the first kernel parameter, which normally lives in the stub's
    // frame and is gone after the call, so the bytes are copied into storage that lasts until
    // reset.
    if (s.first_arg_bytes > 0 && args != nullptr && args[0] != nullptr) {
        const auto* p = static_cast<const unsigned char*>(args[0]);
        s.args.emplace_back(p, p + s.first_arg_bytes);
        ev.arg_bytes = s.args.back().data();
        ev.arg_size  = s.first_arg_bytes;
    }
    auto               kit = s.kernels.find(func);
    const mwsi_device* d   = device_at(s, thread_state().device);
    if (e == cudaSuccess && kit == s.kernels.end()) {
        e = cudaErrorInvalidDeviceFunction;
    }
    if (e == cudaSuccess && d == nullptr) {
        e = cudaErrorInvalidDevice;
    }
    if (e == cudaSuccess) {
        const int sm = d->cc_major * 10 + d->cc_minor;
        const auto& images = s.modules[static_cast<size_t>(kit->second.module)].images;
        // Widened before multiplying: a 65536 x 65536 x 1 block would wrap to 0 in 32 bits.
        const unsigned long long threads =
            static_cast<unsigned long long>(block.x) * block.y * block.z;
        // The image check comes before the shape and memory checks, so a kernel without code for
        // the device reports that even when its configuration is wrong too. Grid y and z stop at
        // 65535; x only has to be nonzero.
        if (!has_image_for(images, sm)) {
            e = cudaErrorNoKernelImageForDevice;
        }
        else if (grid.x == 0 || grid.y == 0 || grid.z == 0 || threads == 0
                 || threads > static_cast<unsigned long long>(d->max_threads_per_block) || grid.y > 65535
                 || grid.z > 65535) {
            e = cudaErrorInvalidConfiguration;
        }
        else if (shared > static_cast<size_t>(kit->second.max_dynamic_smem)) {
            e = cudaErrorInvalidValue;
        }
    }
    ev.result = e;
    lock.unlock();
    return finish(e);
}

// What PyTorch asks of the runtime to make, guard and allocate CUDA tensors:
// its stream set-up, the caching allocator's device properties and capture
// test, and the allocations themselves, which are host memory here.
cudaError_t cudaDeviceGetStreamPriorityRange(int* least, int* greatest)
{
    // Stream priorities as current GPUs report them: 0 (lowest) to -5 (highest).
    if (least != nullptr) *least = 0;
    if (greatest != nullptr) *greatest = -5;
    return cudaSuccess;
}

// Mirrors cudaDeviceGetAttribute for the fields they share; keep the two in step. The struct is
// cleared first, so properties not set below read as 0. The memory size is a fixed 16 GiB whatever
// the device's preset.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device)
{
    State&                       s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    cudaError_t                  e = count_call(s, "cudaGetDeviceProperties");
    const mwsi_device*           d = device_at(s, device);
    if (e == cudaSuccess && d == nullptr) {
        e = cudaErrorInvalidDevice;
    }
    if (e == cudaSuccess) {
        std::memset(prop, 0, sizeof(*prop));
        std::snprintf(prop->name, sizeof(prop->name), "mw_standin sm %d%d", d->cc_major, d->cc_minor);
        prop->major                       = d->cc_major;
        prop->minor                       = d->cc_minor;
        prop->multiProcessorCount         = d->sm_count;
        prop->totalGlobalMem              = size_t(16) << 30;
        prop->sharedMemPerBlock           = 48 * 1024;
        prop->sharedMemPerBlockOptin      = static_cast<size_t>(d->smem_per_block_optin);
        prop->sharedMemPerMultiprocessor  = static_cast<size_t>(d->smem_per_sm);
        prop->maxThreadsPerBlock          = d->max_threads_per_block;
        prop->maxThreadsPerMultiProcessor = d->max_threads_per_sm;
        prop->maxBlocksPerMultiProcessor  = d->max_blocks_per_sm;
        prop->warpSize                    = 32;
    }
    lock.unlock();
    return finish(e);
}

cudaError_t cudaStreamIsCapturing(cudaStream_t /*stream*/, cudaStreamCaptureStatus* status)
{
    *status = cudaStreamCaptureStatusNone;
    return cudaSuccess;
}

// Returns host memory, so the pointer can be read and written by the CPU. The result is null
// whenever the call fails.
cudaError_t cudaMalloc(void** ptr, size_t size)
{
    State&                       s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    cudaError_t                  e = count_call(s, "cudaMalloc");
    lock.unlock();
    *ptr = nullptr;
    // aligned_alloc wants a size that is a multiple of the alignment, so sizes are rounded up: 1
    // becomes 256 and 300 becomes 512. Size 0 is treated as 1 and yields a real block.
    if (e == cudaSuccess) {
        // 256-byte aligned, like the runtime's allocations.
        *ptr = std::aligned_alloc(256, (std::max<size_t>(size, 1) + 255) / 256 * 256);
        if (*ptr == nullptr) {
            e = cudaErrorMemoryAllocation;
        }
    }
    return finish(e);
}

// Pairs with the aligned_alloc in cudaMalloc. A null pointer is a no-op, and the call is neither
// counted nor open to armed failures.
cudaError_t cudaFree(void* ptr)
{
    std::free(ptr);
    return cudaSuccess;
}

// Returns the thread's last error and clears it. The count is raised directly instead of through
// count_call, so an armed failure cannot be aimed at this function and mixed up with the error it
// reports.
cudaError_t cudaGetLastError(void)
{
    ThreadState&      t = thread_state();
    const cudaError_t e = t.last_error;
    t.last_error        = cudaSuccess;
    State&                      s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls["cudaGetLastError"] += 1;
    return e;
}

// Like cudaGetLastError but leaves the error in place, so repeated calls return the same value.
cudaError_t cudaPeekAtLastError(void)
{
    State&                      s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.calls["cudaPeekAtLastError"] += 1;
    }
    return thread_state().last_error;
}

// Returns string literals, which the caller must not free.
const char* cudaGetErrorString(cudaError_t error)
{
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDeviceFunction: return "invalid device function";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
        case cudaErrorMissingConfiguration: return "__global__ function call is not configured";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
        default: return "unrecognized error code";
    }
}

const char* cudaGetErrorName(cudaError_t error)
{
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInitializationError: return "cudaErrorInitializationError";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorNoKernelImageForDevice: return "cudaErrorNoKernelImageForDevice";
        case cudaErrorMissingConfiguration: return "cudaErrorMissingConfiguration";
        case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
        default: return "cudaErrorUnknown";
    }
}

}  // extern "C"
