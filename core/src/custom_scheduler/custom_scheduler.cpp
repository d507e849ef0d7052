#include "custom_scheduler/custom_scheduler.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "fatal.hpp"
#include "logging.hpp"

namespace ruvex_core::custom_scheduler {

bool ExecutorSlot::install(std::shared_ptr<const NodeExecutor> executor) {
  std::lock_guard lock(mu_);
  if (owner_) return false;
  owner_ = std::move(executor);
  ptr_.store(owner_.get(), std::memory_order_release);
  return true;
}

CustomScheduler::CustomScheduler(CustomScheduler&& other) noexcept
    : main_core_(other.main_core_),
      groups_(std::move(other.groups_)),
      affinity_(std::move(other.affinity_)),
      shared_(std::move(other.shared_)),
      system_core_start_(other.system_core_start_),
      system_threads_(other.system_threads_),
      receiver_core_start_(other.receiver_core_start_),
      receiver_threads_(other.receiver_threads_),
      total_workers_(other.total_workers_) {
  other.groups_.clear();
}

CustomScheduler::~CustomScheduler() { shutdown(); }

namespace {
std::optional<BoxedMeta> record_meta(std::uint64_t seq, const std::optional<scheduler::TaskMeta>& meta) {
  if (!meta || !meta->record_flag) return std::nullopt;
  return BoxedMeta{seq, meta->slot, meta->index, meta->node_id};
}
}  // namespace

void CustomScheduler::spawn_node(NodeTaskDesc desc, GroupId group, std::uint8_t priority) {
  SharedWorkerState& s = *shared_;
  desc.seq = s.seq.fetch_add(1, std::memory_order_relaxed);
  s.channels_for(group).send(priority, Job{std::in_place_type<NodeTask>, NodeTask{std::move(desc)}});
}

void CustomScheduler::spawn_with_meta_priority(std::uint8_t priority, std::optional<scheduler::TaskMeta> meta,
                                               scheduler::BoxedTask task) {
  SharedWorkerState& s = *shared_;
  const std::uint64_t n = s.seq.fetch_add(1, std::memory_order_relaxed);
  s.global.send(priority, Job{std::in_place_type<BoxedTask>, BoxedTask{std::move(task), record_meta(n, meta)}});
}

void CustomScheduler::spawn_in_group_with_meta(GroupId group, std::uint8_t priority,
                                               std::optional<scheduler::TaskMeta> meta, scheduler::BoxedTask task) {
  SharedWorkerState& s = *shared_;
  const std::uint64_t n = s.seq.fetch_add(1, std::memory_order_relaxed);
  s.channels_for(group).send(priority,
                             Job{std::in_place_type<BoxedTask>, BoxedTask{std::move(task), record_meta(n, meta)}});
}

void CustomScheduler::set_node_executor(std::shared_ptr<const NodeExecutor> executor) {
  if (!executor || !*executor) return;  // nothing callable to install
  if (!shared_->node_executor.install(std::move(executor))) {
    RVX_WARN(kTarget, "node executor already installed; ignoring");
  }
}

void CustomScheduler::set_node_executor(NodeExecutor executor) {
  set_node_executor(std::make_shared<const NodeExecutor>(std::move(executor)));
}

GroupId CustomScheduler::get_affinity_group(const std::optional<WorkerRangeSpec>& spec) const {
  if (!affinity_ || !spec || !spec->is_range()) return 0;
  return affinity_->group_of(spec->range_value()).value_or(0);
}

void CustomScheduler::shutdown() noexcept {
  if (!shared_) return;  // moved from
  // Kept until the end: a caller released by the last notify may drop the
  // scheduler while this one is still leaving.
  const std::shared_ptr<SharedWorkerState> keep = shared_;
  SharedWorkerState& s = *keep;
  s.shutdown.store(true, std::memory_order_release);
  const std::thread::id self = std::this_thread::get_id();
  StopState& st = s.stop;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(st.mu);
    if (st.taken) {
      // Another caller joins. No lock is held across its joins, and a caller
      // on a worker waits only for the workers not inside shutdown (which
      // include none that could be waiting for it).
      const bool on_worker = std::find(st.workers.begin(), st.workers.end(), self) != st.workers.end();
      if (on_worker) {
        ++st.stopping_workers;
        st.cv.notify_all();  // may release another worker caller
      }
      ++st.waiting_callers;
      st.cv.wait(lock, [&] {
        if (st.joined) return true;
        return on_worker && st.workers.size() - st.ended == st.stopping_workers;
      });
      --st.waiting_callers;
      if (on_worker) --st.stopping_workers;
      return;
    }
    st.taken = true;
    for (WorkerGroup& group : groups_) {
      for (std::thread& t : group.handles) {
        if (t.joinable()) {
          st.workers.push_back(t.get_id());
          threads.push_back(std::move(t));
        }
      }
      group.handles.clear();
    }
    if (std::find(st.workers.begin(), st.workers.end(), self) != st.workers.end()) ++st.stopping_workers;
  }
  // A worker caller now counts as stopping, so that another worker waiting in
  // shutdown is released once only stopping workers remain.
  st.cv.notify_all();
  bool self_is_worker = false;
  for (std::thread& t : threads) {
    // Dropped from inside one of its own jobs: that worker leaves by itself
    // once the job returns; joining it here would wait for ever.
    if (t.get_id() == self) {
      self_is_worker = true;
      t.detach();
      continue;
    }
    try {
      t.join();
    } catch (const std::system_error& e) {
      fatal_now(fmt::format("Failed to join worker thread: {}", e.what()));
    }
  }
  {
    std::lock_guard lock(st.mu);
    st.joined = true;
    if (self_is_worker) --st.stopping_workers;
  }
  st.cv.notify_all();
}

void CustomScheduler::write_record(const std::string& path) const {
  const auto& rec = shared_->recorder;
  if (!rec) return;
  if (const auto written = rec->write_to_csv(path); !written) {
    RVX_WARN(kTarget, "failed to write scheduler records", logging::text("error", written.error().message()));
  }
}

}  // namespace ruvex_core::custom_scheduler
