/*
 * Writes the results a finished run was asked for, then lets go of the runtime and puts standard
 * output back. The outputs read the runtime through a const reference, so they have to come before
 * shut_down gives up its handle. File names for the task records are derived from the timing path
 * by plain text operations.
 */
#include "shutdown.hpp"

#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "driver.hpp"
#include "logging.hpp"
#include "platform/fd_io.hpp"
#include "runtime/dump.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler.hpp"
#include "time_buffer/time_buffer.hpp"

namespace ruvex_driver {

// A path without '/' is returned whole; one that ends in '/' gives an empty title.
std::string timing_title(const std::string& timing_path) {
  const auto slash = timing_path.rfind('/');
  return slash == std::string::npos ? timing_path : timing_path.substr(slash + 1);
}

std::string record_file_name(const std::optional<std::string>& timing_path) {
  if (!timing_path) return "scheduler_record.csv";
  // Taken from the text: a path library's stem would keep "run.final" of
  // run.final.txt and give ".hidden" for .hidden.
  const auto slash = timing_path->rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : timing_path->substr(0, slash + 1);
  const std::string title = timing_title(*timing_path);
  // For out/run.final.txt the directory is "out/" and the title is cut to "run", giving
  // out/run_sched.csv. A title without a dot is kept whole, because substr accepts npos as a
  // length.
  return dir + title.substr(0, title.find('.')) + "_sched.csv";
}

void write_shutdown_outputs(const Args& args, const ruvex_core::runtime::RuvexRt& rt) {
  namespace log = ruvex_core::logging;

  if (args.dump_state) {
    const int err = ruvex_core::platform::write_file(*args.dump_state, ruvex_core::runtime::StateDumper::dump(rt));
    if (err != 0) {
      ruvex_core::platform::write_all(STDERR_FILENO, fmt::format("state dump to {} failed: {}\n", *args.dump_state,
                                                                 ruvex_core::platform::os_error_text(err)));
    } else {
      RVX_INFO(kTarget, "runtime state dumped", log::text("path", *args.dump_state));
    }
  }

  if (args.timing) {
    // The buffers can be null even with the option set; the report is then skipped.
    if (const auto& timing = rt->telemetry.time_buffers) {
      timing->print_stats(timing_title(*args.timing), *args.timing, args.exclude_frames);
    }
  }

  if (args.record) {
    rt->exec.scheduler->write_record(record_file_name(args.timing));
    rt.write_runtime_record();
  }

  if (args.report) rt.write_json_report(*args.report, args.exclude_frames);
}

void shut_down(const Args& args, ruvex_core::runtime::RuvexRt rt, OutputRedirect& redirect) {
  write_shutdown_outputs(args, rt);
  {
    // With --dump-state the watcher keeps a handle, and the runtime lives on
    // (idle) until the process ends.
    const ruvex_core::runtime::RuvexRt released = std::move(rt);
  }
  // Runs after the scope above has ended, so output produced while the handle is released still
  // goes to the redirected file.
  redirect.restore();
}

}  // namespace ruvex_driver
