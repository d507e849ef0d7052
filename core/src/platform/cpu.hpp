#pragma once
// CPU placement of the calling thread: processor count, core pinning,
// thread names and the spin-wait hint.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ruvex_core::platform {

// Number of online processors; at least 1.
std::size_t online_cpus();

// Gives the calling thread an affinity to `core` alone. Best effort: false
// when the core does not exist or the system refuses.
bool pin_current_thread(std::size_t core);

// Longer names are cut to the system's limit of 15 bytes.
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

// The cores the calling thread may run on, ascending.
std::vector<std::size_t> current_thread_affinity();

// Spin-wait hint: the processor's pause instruction.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

// Asks for the cache line at `p` in a writable state ahead of a write (x86:
// PREFETCHW): a line another core wrote then moves once, not twice.
inline void prefetch_for_write(const void* p) noexcept {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

}  // namespace ruvex_core::platform
