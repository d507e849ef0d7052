/*
 * Wraps the Linux calls for processor counts, thread names and core affinity, acting on the
 * calling thread alone. Both affinity functions go through a heap-allocated CPU set sized at run
 * time, and report a failed allocation or system call through their return value.
 */
#include "platform/cpu.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

namespace ruvex_core::platform {

namespace {

// Linux thread names hold 15 bytes plus the terminator.
constexpr std::size_t kThreadNameMax = 15;

// A CPU set large enough for `cpus` processors.
struct DynCpuSet {
  explicit DynCpuSet(std::size_t cpus)
      : count(cpus < CPU_SETSIZE ? CPU_SETSIZE : cpus), size(CPU_ALLOC_SIZE(count)),
        set(CPU_ALLOC(count)) {
    if (set != nullptr) CPU_ZERO_S(size, set);
  }
  ~DynCpuSet() {
    if (set != nullptr) CPU_FREE(set);
  }
  // A copy would free the same set twice.
  DynCpuSet(const DynCpuSet&) = delete;
  DynCpuSet& operator=(const DynCpuSet&) = delete;

  std::size_t count;
  std::size_t size;
  cpu_set_t* set;
};

// Counts offline processors too, since a core's number can exceed the online count.
std::size_t configured_cpus() {
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace

std::size_t online_cpus() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

bool pin_current_thread(std::size_t core) {
  // Cores beyond what the kernel can address cannot be pinned to.
  constexpr std::size_t kMaxCores = 1u << 16;
  if (core >= kMaxCores) return false;
  // Bit `core` needs core + 1 places: core 2000 on an 8-processor machine asks for 2001, while
  // core 3 asks for 8, which the set raises to CPU_SETSIZE.
  DynCpuSet cpus(core + 1 > configured_cpus() ? core + 1 : configured_cpus());
  if (cpus.set == nullptr) return false;
  CPU_SET_S(core, cpus.size, cpus.set);
  return ::pthread_setaffinity_np(::pthread_self(), cpus.size, cpus.set) == 0;
}

void set_current_thread_name(std::string_view name) {
  // The copy supplies the terminator that a string_view may lack; the system refuses longer names
  // outright.
  char buf[kThreadNameMax + 1];
  std::size_t n = name.size() < kThreadNameMax ? name.size() : kThreadNameMax;
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  ::pthread_setname_np(::pthread_self(), buf);
}

std::string current_thread_name() {
  char buf[64] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return std::string(buf);
}

// An empty result means the set could not be allocated or read.
std::vector<std::size_t> current_thread_affinity() {
  std::vector<std::size_t> cores;
  DynCpuSet cpus(configured_cpus());
  if (cpus.set == nullptr) return cores;
  if (::pthread_getaffinity_np(::pthread_self(), cpus.size, cpus.set) != 0) return cores;
  for (std::size_t c = 0; c < cpus.count; ++c) {
    if (CPU_ISSET_S(c, cpus.size, cpus.set)) cores.push_back(c);
  }
  return cores;
}

}  // namespace ruvex_core::platform
