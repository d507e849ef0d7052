/*
 * Turns requested thread counts into consecutive core blocks for system, receiver and worker
 * threads. The sum of the request, with and without the offset, is compared with the processor
 * count and picks one of four layouts, from a spare main core down to reduced thread counts. The
 * sums are taken in 128 bits, so huge counts reach the reducing layout instead of wrapping into a
 * small total. Each plan passes an overlap check before it is returned.
 */
#include "core_alloc.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "fatal.hpp"
#include "logging.hpp"
#include "platform/cpu.hpp"

namespace ruvex_core::core_alloc {

namespace {

constexpr const char* kTarget = "ruvex_core::core_alloc";

// Wide enough that sums of four word-sized values never wrap.
using Wide = unsigned __int128;

// Writes digits backwards from the end of the buffer; the largest 128-bit value has 39 digits, so
// 40 bytes are enough.
std::string wide_decimal(Wide v) {
  char buf[40];
  char* p = buf + sizeof buf;
  // The body runs before the test so that zero gives "0", not an empty string.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

// Blocks are half-open, so one may end exactly where the next starts, and an empty block passes.
void check_blocks(const CoreAllocation& a) {
  const Wide sys_end = Wide{a.system_core_start} + a.system_threads;
  const Wide recv_end = Wide{a.receiver_core_start} + a.receiver_threads;
  if (sys_end > a.receiver_core_start) {
    fatalf("Core allocation bug: system cores [{}..{}) overlap with receiver cores [{}..{})", a.system_core_start,
           static_cast<std::size_t>(sys_end), a.receiver_core_start, static_cast<std::size_t>(recv_end));
  }
  if (recv_end > a.worker_core_start) {
    fatalf("Core allocation bug: receiver cores [{}..{}) overlap with worker cores [{}..{})", a.receiver_core_start,
           static_cast<std::size_t>(recv_end), a.worker_core_start,
           static_cast<std::size_t>(Wide{a.worker_core_start} + a.worker_threads));
  }
}

}  // namespace

CoreAllocation allocate_cores_for(std::size_t online_cpus, const CoreRequest& request) {
  const std::size_t system_threads = request.system_threads;
  const std::size_t receiver_threads = request.receiver_threads;
  const std::size_t worker_threads = request.worker_threads;
  const std::size_t n = std::max<std::size_t>(online_cpus, 1);
  if (online_cpus < 2) {
    fatalf("Insufficient cores: need minimum 2 cores (1 system + 1 worker), found {}", n);
  }
  CoreAllocation a;
  a.cores.resize(n);
  std::iota(a.cores.begin(), a.cores.end(), std::size_t{0});

  const std::size_t o = request.core_offset;
  const Wide requested = Wide{system_threads} + receiver_threads + worker_threads;
  const Wide with_offset = requested + o;

  // With 8 processors, offset 1 and 1+2+3 threads the sum is 7: main gets core 1, system 2,
  // receivers 3 and 4, workers 5 to 7. The 64-bit additions below cannot wrap, since the sum is
  // under n.
  if (with_offset < n) {
    // Offset honoured, one core to spare for the main thread.
    a.main_core = a.cores[o];
    a.system_core_start = o + 1;
    a.system_threads = system_threads;
    a.receiver_core_start = a.system_core_start + system_threads;
    a.receiver_threads = receiver_threads;
    a.worker_core_start = a.receiver_core_start + receiver_threads;
    a.worker_threads = worker_threads;
  } else if (with_offset == n) {
    // An exact fit leaves no core for the main thread, so main_core stays empty.
    a.system_core_start = o;
    a.system_threads = system_threads;
    a.receiver_core_start = o + system_threads;
    a.receiver_threads = receiver_threads;
    a.worker_core_start = a.receiver_core_start + receiver_threads;
    a.worker_threads = worker_threads;
  } else if (requested <= n) {
    // The threads fit only without the offset; main_core stays empty here even if a core is left
    // over.
    RVX_WARN(kTarget, "cannot honor core_offset, using offset 0 instead", logging::num("core_offset", o));
    a.system_core_start = 0;
    a.system_threads = system_threads;
    a.receiver_core_start = system_threads;
    a.receiver_threads = receiver_threads;
    a.worker_core_start = system_threads + receiver_threads;
    a.worker_threads = worker_threads;
  } else {
    // One core goes to system, at most half of the rest to receivers, and the remainder to
    // workers. With 8 processors and many receivers requested that is 1, 3 and 4; with 2 it is 1,
    // 0 and 1.
    const std::size_t receivers = std::min(receiver_threads, (n - 1) / 2);
    const std::size_t workers = std::max<std::size_t>((n - 1) - receivers, 1);
    // The requested total can exceed a word: it is shown exactly.
    RVX_WARN(kTarget, "over-subscription: scaling down thread counts",
             logging::Field{"requested", logging::FieldKind::Plain, wide_decimal(requested)},
             logging::num("available", n), logging::num("actual_system", std::size_t{1}),
             logging::num("actual_receivers", receivers), logging::num("actual_workers", workers));
    a.system_core_start = 0;
    a.system_threads = 1;
    a.receiver_core_start = 1;
    a.receiver_threads = receivers;
    a.worker_core_start = receivers + 1;
    a.worker_threads = workers;
  }
  check_blocks(a);
  return a;
}

CoreAllocation allocate_cores(const CoreRequest& request) {
  return allocate_cores_for(platform::online_cpus(), request);
}

}  // namespace ruvex_core::core_alloc
