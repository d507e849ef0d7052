#pragma once
// Building the runtime from the prepared run and running it.
#include "args.hpp"
#include "expected.hpp"
#include "prepare_run.hpp"
#include "process_exit.hpp"
#include "runtime/builder.hpp"
#include "runtime/ruvex_rt.hpp"

namespace ruvex_driver {

// The builder as the options fill it (the scheduler, the compiled graph and
// the collector move in).
ruvex_core::runtime::RuvexRtBuilder make_builder(const Args& args, PreparedRun started);

// Builds the runtime, starts the state-dump watcher (with --dump-state) and
// runs it. A build error gives "Config error: {}", a thread that cannot start
// "Runtime error: {}", both with status 1.
ruvex_types::Expected<ruvex_core::runtime::RuvexRt, ProcessExit> build_and_run(const Args& args,
                                                                                PreparedRun started);

}  // namespace ruvex_driver
