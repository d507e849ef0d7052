#pragma once
// The end of a run: the outputs the options ask for, in a fixed order (state
// snapshot, text timing report, task records, JSON report), then the runtime
// released and standard output restored.
#include <optional>
#include <string>

#include "args.hpp"
#include "output_redirect.hpp"

namespace ruvex_core::runtime {
class RuvexRt;
}  // namespace ruvex_core::runtime

namespace ruvex_driver {

// The text report's title: the timing path after its last '/'.
std::string timing_title(const std::string& timing_path);

// Where the task records go: "{stem}_sched.csv" in the timing file's
// directory (stem: the title up to its first '.', empty for ".hidden"), or
// "scheduler_record.csv" in the working directory without --timing.
std::string record_file_name(const std::optional<std::string>& timing_path);

// The outputs, in order. A text timing report that cannot be written is a
// fatal stop, so nothing after it is written; every other failure is
// reported and the next output follows.
void write_shutdown_outputs(const Args& args, const ruvex_core::runtime::RuvexRt& rt);

// write_shutdown_outputs, then drops the driver's handle (the last holder
// tears the runtime down: scheduler, then timing controller) and restores
// standard output. The caller ends the process with status 0.
void shut_down(const Args& args, ruvex_core::runtime::RuvexRt rt, OutputRedirect& redirect);

}  // namespace ruvex_driver
