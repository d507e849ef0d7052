// The steady state of a run allocates nothing: every global operator new of
// the process is counted while a fan-out graph streams frames, after a
// warm-up, without timing and records.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "runtime/ruvex_rt.hpp"
#include "support/graph_harness.hpp"
#include "support/runtime_run.hpp"

namespace {
// Constant-initialised, so it is ready even for allocations made while other globals are still
// being constructed.
std::atomic<std::uint64_t> g_news{0};

// Plain new passes align 0 and takes the malloc branch. A size of 0 becomes 1 because malloc(0)
// may return null, which would look like a failure. aligned_alloc gets a size rounded up to a
// multiple of the alignment: 100 bytes at 64 become 128.
void* counted(std::size_t n, std::size_t align) {
  // Relaxed order is enough, as the counter publishes no other data.
  g_news.fetch_add(1, std::memory_order_relaxed);
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n == 0 ? 1 : n)
                                                : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

// These replacements hold for the whole test program, on every thread, so allocations by the
// libraries it links through operator new count too.
void* operator new(std::size_t n) { return counted(n, 0); }
void* operator new[](std::size_t n) { return counted(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted(n, static_cast<std::size_t>(a)); }
// Memory from both malloc and aligned_alloc goes back through free, so each delete form can do the
// same.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace rt = ruvex_core::runtime;
using ruvex_test::build_runtime;
using ruvex_test::GraphHarness;
using ruvex_test::SchedulerKind;

constexpr const char* kFanOut = R"({"nodes": [
    {"name": "src", "function": "noop", "args": []},
    {"name": "mid", "factor": 64, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}]},
    {"name": "sink", "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "mid", "indexes": "0-63"}}]}]})";

// frames == 0 means the sample has not been taken yet.
struct Sample {
  std::uint64_t frames = 0;
  std::uint64_t news = 0;
};

TEST(SteadyState, NoAllocationPerFrame) {
  for (const SchedulerKind kind : {SchedulerKind::Pool, SchedulerKind::Custom}) {
    for (const std::uint64_t slots : {1u, 8u}) {
      SCOPED_TRACE(fmt::format("scheduler {} slots {}", static_cast<int>(kind), slots));
      GraphHarness h(kFanOut);
      rt::RuntimeConfig cfg;
      cfg.slots = slots;
      // Leaves up to 60,000 frames after the warm-up of 20,000 for the comparison.
      cfg.max_frames = 80'000;
      rt::RuvexRt runtime = build_runtime(h, cfg, kind, 4);
      // Read by the main thread only, between two looks of the watch.
      Sample warm;
      Sample late;
      ASSERT_TRUE(runtime.run_impl([&](const rt::threading::RunStatus& s) {
        const std::uint64_t news = g_news.load();
        // Taken once, at the first look that finds the warm-up done.
        if (warm.frames == 0 && s.frames_completed >= 20'000) warm = {s.frames_completed, news};
        // Overwritten at each look until the last frame is done, so allocations made while the run
        // winds down stay out of the difference.
        if (warm.frames != 0 && s.frames_completed < cfg.max_frames) late = {s.frames_completed, news};
        return s.elapsed > std::chrono::seconds(120);
      }));
      ASSERT_EQ(runtime->telemetry.frames_completed.load(), cfg.max_frames);
      // Guards against an empty pass: if a fast run ends before both samples exist, 0 > 10,000
      // fails here instead of the difference of 0 passing below.
      ASSERT_GT(late.frames, warm.frames + 10'000) << "too few frames between the two looks";
      // None per frame: at most a one-off growth somewhere in 10,000s of frames.
      EXPECT_LE(late.news - warm.news, 8u) << (late.news - warm.news) << " allocations in "
                                           << (late.frames - warm.frames) << " frames";
    }
  }
}

}  // namespace
