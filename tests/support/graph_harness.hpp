#pragma once
// An in-process runtime for tests: a graph read from JSON text by the real
// reader and compiled by the real compiler, with test node functions put in
// its function fields, and the shared state built on a scheduler double.
//
//   GraphHarness h(R"({"nodes": [
//       {"name": "a", "factor": 2, "function": "noop", "args": []},
//       {"name": "b", "function": "noop",
//        "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0-1"}}]}]})");
//   TestFn seven = h.fns().returns(CmTypes::I32(7));
//   h.set_function("a", seven);
//   RuntimeConfig cfg;
//   cfg.slots = 2;
//   cfg.max_frames = 10;
//   SharedData& sd = h.build(cfg).shared();     // as the runtime builder would
//   ... dispatch, h.scheduler().run_all(), look at sd ...
//
// Every function of the JSON text must be "noop" (the registry's only one);
// network functions that the registry lacks stay absent until set here. A
// network source gets no sockets: write "num_sockets": 0 in the text to run
// without receivers, and put PacketMessages on shared().network.packet_tx.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "custom_scheduler/custom_scheduler.hpp"
#include "graph.hpp"
#include "graph_gen.hpp"
#include "runtime/init.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler.hpp"
#include "support/recording_scheduler.hpp"
#include "support/test_functions.hpp"

namespace ruvex_test {

class GraphHarness {
 public:
  // Reads (with `workers` for "$workers") and compiles `json`. A reader error
  // throws std::runtime_error with its text; a graph that compilation refuses
  // is its fatal stop (ruvex_core::FatalStop).
  explicit GraphHarness(std::string_view json, std::uint64_t workers = 1)
      : scheduler_(std::make_shared<RecordingScheduler>()),
        impl_(std::make_shared<ruvex_core::scheduler::SchedulerImpl>(
            std::shared_ptr<ruvex_core::scheduler::TaskScheduler>(scheduler_))) {
    auto spec = ruvex_core::graph_gen::from_json_str(json, workers);
    if (!spec) throw std::runtime_error("graph text: " + spec.error().to_string());
    compiled_ = ruvex_core::graph::GraphSpec::compile(std::move(spec).value(), *impl_);
  }
  // The same on a real scheduler (see make_scheduler) in place of the
  // double: build() takes the core plan from it, and scheduler() is not
  // available.
  GraphHarness(std::string_view json, std::shared_ptr<ruvex_core::scheduler::SchedulerImpl> scheduler)
      : impl_(std::move(scheduler)) {
    auto spec = ruvex_core::graph_gen::from_json_str(json, impl_->worker_threads());
    if (!spec) throw std::runtime_error("graph text: " + spec.error().to_string());
    compiled_ = ruvex_core::graph::GraphSpec::compile(std::move(spec).value(), *impl_);
  }
  // Queued tasks hold the runtime: they go first, then the runtime.
  ~GraphHarness() {
    if (scheduler_) scheduler_->discard_pending();
    rt_.reset();
  }

  // A scheduler of `kind` with `workers` worker threads and one resolution
  // thread's core.
  static std::shared_ptr<ruvex_core::scheduler::SchedulerImpl> make_scheduler(
      ruvex_core::scheduler::SchedulerKind kind, std::size_t workers) {
    ruvex_core::scheduler::SchedulerConfig c;
    c.start_time = std::chrono::steady_clock::now();
    c.workers = workers;
    c.system_threads = 1;
    c.scheduler_kind = static_cast<ruvex_core::scheduler::SchedulerKind>(kind);
    return std::make_shared<ruvex_core::scheduler::SchedulerImpl>(ruvex_core::scheduler::create_scheduler(c));
  }
  GraphHarness(const GraphHarness&) = delete;
  GraphHarness& operator=(const GraphHarness&) = delete;

  TestFunctions& fns() noexcept { return fns_; }
  RecordingScheduler& scheduler() {
    if (!scheduler_) throw std::logic_error("the harness runs on a real scheduler");
    return *scheduler_;
  }
  // The compiled graph, until build() takes it.
  ruvex_core::runtime::GraphCompiled& compiled() {
    if (rt_) throw std::logic_error("the compiled graph is in the runtime after build()");
    return compiled_;
  }
  const ruvex_core::graph::Graph& graph() const { return rt_ ? rt_->shared().graph : compiled_.graph; }

  // The id of the main node `name` ("$network" included).
  std::uint16_t id(std::string_view name) const {
    for (const auto& n : graph().nodes) {
      if (n.name == name) return n.id;
    }
    throw std::invalid_argument("no node named " + std::string(name));
  }

  // Function fields, before or after build() but before anything runs.
  GraphHarness& set_function(std::string_view node, NodeFn fn) {
    node_cache().at(id(node)).function = fn;
    return *this;
  }
  GraphHarness& set_function(std::string_view node, const TestFn& fn) { return set_function(node, fn.fn()); }
  GraphHarness& set_condition_function(std::string_view node, NodeFn fn) {
    auto& entry = node_cache().at(id(node));
    if (!entry.condition) throw std::invalid_argument("node " + std::string(node) + " has no node condition");
    entry.condition->function = fn;
    return *this;
  }
  GraphHarness& set_condition_function(std::string_view node, const TestFn& fn) {
    return set_condition_function(node, fn.fn());
  }
  GraphHarness& set_network_functions(std::optional<NodeFn> extract, std::optional<NodeFn> id_fn,
                                      std::optional<NodeFn> index_fn = std::nullopt) {
    const auto& nc = graph().network_config;
    if (!nc) throw std::logic_error("the graph has no network source");
    nc->extract_packet_func = extract;
    nc->id_function = id_fn;
    nc->index_function = index_fn;
    return *this;
  }

  // Builds the shared state as the runtime builder does: n = min(slots,
  // max_frames) in `slots`, single_slot, the core plan (workers, system and
  // receiver threads and cores of `config`) reported by the double, or taken
  // from a real scheduler; then installs the resolution strategy and, on the
  // custom scheduler, the node executor.
  // `sockets` stand for the bound sockets of a network source.
  ruvex_core::runtime::RuvexRt& build(ruvex_core::runtime::RuntimeConfig config = {},
                                      std::uint64_t batch_queue_capacity = 65536,
                                      ruvex_core::network::SocketList sockets = nullptr) {
    if (rt_) throw std::logic_error("build() once");
    config.slots = std::min(config.slots, config.max_frames);
    config.single_slot = config.slots == 1;
    if (scheduler_) {
      scheduler_->set_plan({config.workers, config.system_core_start, config.system_threads,
                            config.receiver_core_start, config.receiver_threads});
    } else {
      config.workers = impl_->worker_threads();
      config.system_threads = impl_->system_threads();
      config.system_core_start = impl_->system_core_start();
      config.receiver_threads = impl_->receiver_threads();
      config.receiver_core_start = impl_->receiver_core_start();
    }
    ruvex_core::runtime::SharedDataParts parts;
    parts.config = config;
    parts.compiled = std::move(compiled_);
    parts.scheduler = std::move(impl_);
    parts.batch_queue_capacity = batch_queue_capacity;
    parts.sockets = std::move(sockets);
    parts.run_start = std::chrono::steady_clock::now();
    auto shared = ruvex_core::runtime::make_shared_data(std::move(parts));
    if (!shared) throw std::runtime_error(shared.error().to_string());
    rt_ = std::make_unique<ruvex_core::runtime::RuvexRt>(std::move(shared).value());
    rt_->shared().exec.strategy = ruvex_core::runtime::make_resolution_strategy(rt_->shared());
    if (auto* custom = rt_->shared().exec.scheduler->custom()) {
      custom->set_node_executor(ruvex_core::runtime::scheduling::make_node_executor(rt_->weak()));
    }
    return *rt_;
  }
  bool built() const noexcept { return rt_ != nullptr; }
  ruvex_core::runtime::RuvexRt& rt() {
    if (!rt_) throw std::logic_error("build() first");
    return *rt_;
  }
  ruvex_core::runtime::SharedData& shared() { return rt().shared(); }
  // Copies taken under the slot locks.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> running_frames() {
    std::shared_lock lock(shared().slots.running_frames.lock);
    return shared().slots.running_frames.value;
  }
  ruvex_core::runtime::SlotState slot_state(std::uint64_t slot) {
    std::shared_lock lock(shared().slots.slot_states.lock);
    return shared().slots.slot_states.value.at(slot);
  }

 private:
  std::vector<ruvex_core::runtime::NodeCacheEntry>& node_cache() {
    return rt_ ? rt_->shared().graph_cache.node_cache : compiled_.node_cache;
  }

  TestFunctions fns_;  // released last: the runtime may still hold its functions
  std::shared_ptr<RecordingScheduler> scheduler_;
  std::shared_ptr<ruvex_core::scheduler::SchedulerImpl> impl_;
  ruvex_core::runtime::GraphCompiled compiled_;
  std::unique_ptr<ruvex_core::runtime::RuvexRt> rt_;  // (an optional trips GCC 12's maybe-uninitialized)
};

}  // namespace ruvex_test
