// Start-up through graph compilation, end to end: the real binary on real
// graph files; and the compilation's settings read from the environment.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "prepare_run.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace ruvex_test;

namespace {

// The tests start this binary as a separate process, so a fatal stop ends the child and is seen as
// an exit status, leaving the test program running.
const std::string kBin = RUVEX_CORE_BIN;
// Wrapping the directory in std::string first makes the + a string concatenation. Every run loads
// this plugin through --dylib.
const std::string kPlain = std::string(RUVEX_PLUGIN_DIR) + "/libruvex_plugin_plain.so";

// Present with any value, also empty, turns templates off; absent keeps them.
TEST(CompileOptions, ArgTemplatesVariableIsReadOnPresence) {
  ::unsetenv("RUVEX_DISABLE_ARG_TEMPLATES");
  // The variable is removed beforehand, so a setting inherited from the calling shell cannot
  // decide the result.
  EXPECT_FALSE(ruvex_driver::compile_options_from_env().disable_arg_templates);
  // The empty string and "0" are the telling cases: code that parsed the value as a flag would
  // read them as off.
  for (const char* value : {"", "0", "1"}) {
    ::setenv("RUVEX_DISABLE_ARG_TEMPLATES", value, 1);
    EXPECT_TRUE(ruvex_driver::compile_options_from_env().disable_arg_templates) << "value '" << value << "'";
  }
  ::unsetenv("RUVEX_DISABLE_ARG_TEMPLATES");
}

// Gives each test its own directory and a helper that runs the binary on a graph passed as text.
class CompileStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(RUVEX_BINARY_DIR) / "test_compile_startup_tmp" / info->name();
    // Clears what an earlier run left behind, so a stale graph or output file cannot influence
    // this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // Writes the graph to disk, starts the binary on it and returns status and output. The extra
  // arguments follow the fixed ones. Calls within one test share the same graph path, so they have
  // to run one after another.
  RunResult run(const std::string& graph, std::vector<std::string> extra = {}) {
    const std::string graph_path = (dir_ / "graph.json").string();
    write_file(graph_path, graph);
    std::vector<std::string> args{"--json", graph_path, "--dylib", kPlain};
    args.insert(args.end(), extra.begin(), extra.end());
    // The two variables are passed as nullopt and not as empty strings, because the template
    // switch counts as set even when it is empty.
    RunResult r = run_process(kBin, args, dir_, {{"RUVEX_LOG", std::nullopt}, {"RUVEX_DISABLE_ARG_TEMPLATES", std::nullopt}});
    // Colour codes could split a phrase, and the tests search the output for plain text.
    r.out = strip_colour(r.out);
    return r;
  }

  fs::path dir_;
};

// Node b names a function that is not registered. The graph and object listings must already have
// been printed by then, so a user can see what was loaded before the stop.
TEST_F(CompileStartup, UnknownFunctionStopsAfterTheListing) {
  const RunResult r = run(R"({"nodes": [
      {"name": "a", "function": "noop", "args": []},
      {"name": "b", "function": "fft", "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]}]})",
                          {"--inits"});
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_NE(r.out.find("Graph:\n  0: \"a\" (1)\n  1: \"b\" (1)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Initialized Objects:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Function 'fft' not found in registry"), std::string::npos) << r.err;
  // Compilation comes after the scheduler exists.
  EXPECT_NE(r.out.find("core allocation"), std::string::npos) << r.out;
}

// The node's own function, noop, is accepted in the other graphs, so the failure comes from the
// condition. Functions named in conditions go through the same lookup.
TEST_F(CompileStartup, UnknownConditionFunctionStops) {
  const RunResult r = run(R"({"nodes": [{"name": "a", "function": "noop", "args": [],
      "condition": {"function": "gate", "args": [], "value_type": "bool", "value": "true", "operation": "Eq"}}]})");
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_NE(r.err.find("Function 'gate' not found in registry"), std::string::npos) << r.err;
}

// Covers a window past the end of the producer and one that starts below zero. Windows are
// reported half open, with the end excluded.
TEST_F(CompileStartup, WindowsOutsideTheProducerAreRefused) {
  // The producer has four instances, 0 to 3, and the consumer asks for index 5, which is reported
  // as [5, 6).
  const std::string single = R"({"nodes": [
      {"name": "prod", "factor": 4, "function": "noop", "args": []},
      {"name": "cons", "factor": 1, "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "prod", "indexes": "5"}}]}]})";
  // Indexes -1, 0 and 1 form the window [-1, 2). Its upper end fits the eight instances, so the
  // lower bound alone has to cause the refusal.
  const std::string negative = R"({"nodes": [
      {"name": "prod", "factor": 8, "function": "noop", "args": []},
      {"name": "cons", "factor": 3, "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "prod", "indexes": "-1,0,1"}}]}]})";
  for (const auto& [graph, window] : {std::pair{single, "[5, 6)"}, std::pair{negative, "[-1, 2)"}}) {
    const RunResult r = run(graph);
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_NE(r.err.find(fmt::format("node 'cons' addresses instances {} of node 'prod'", window)),
              std::string::npos)
        << r.err;
  }
}

// Ten instances in groups of four leave two over, so the graph is refused. The indexes 0-9 lie
// within the producer's ten instances, which keeps the window check from being the cause.
TEST_F(CompileStartup, UncountableGraphsAreRefused) {
  const RunResult r = run(R"({"nodes": [
      {"name": "prod", "factor": 10, "function": "noop", "args": []},
      {"name": "cons", "factor": 10, "group_size": 4, "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "prod", "indexes": "0-9"}}]}]})");
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_NE(r.err.find("node 'cons' has factor 10, which its group size 4 does not divide"), std::string::npos)
      << r.err;
}

// Runs one graph in three scheduler modes and expects the same specs and dependency counts from
// each.
TEST_F(CompileStartup, WorkerSpecsAndCompiledGraph) {
  // Four nodes share two distinct specs, "0-1" three times and "2" once, hence the count of 2
  // below. A range names particular workers, while a single number is printed as an amount, "2
  // workers".
  const std::string graph = R"({"nodes": [
      {"name": "a", "factor": 2, "function": "noop", "args": [], "use_workers": "0-1"},
      {"name": "b", "factor": 2, "function": "noop", "use_workers": "0-1",
       "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]},
      {"name": "c", "function": "noop", "args": [{"type": "$dep", "predecessor": {"name": "b", "indexes": "0-1"}}],
       "use_workers": "0-1"}],
    "post_nodes": [{"name": "p", "function": "noop", "args": [], "use_workers": "2"}]})";
  for (const std::vector<std::string>& kind :
       {std::vector<std::string>{}, std::vector<std::string>{"--custom"}, std::vector<std::string>{"--fifo"}}) {
    std::vector<std::string> extra{"--debug", "--workers", "4", "--record"};
    extra.insert(extra.end(), kind.begin(), kind.end());
    const RunResult r = run(graph, extra);
    SCOPED_TRACE(kind.empty() ? "pool" : kind.front());
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    // Counting occurrences instead of merely finding one shows that specs are listed once each,
    // not once per node.
    EXPECT_EQ(count_of(r.out, "main: detected unique worker specs count=2"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "main: worker spec ws="), 2u) << r.out;
    EXPECT_EQ(count_of(r.out, "main: worker spec ws=workers 0-1"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "main: worker spec ws=2 workers"), 1u) << r.out;
    const auto strategy = r.out.find("Strategy: multi-slot-batch (default)");
    const auto specs = r.out.find("detected unique worker specs");
    const auto cache = r.out.find("Creating node cache entry for node 0 name a");
    // This must be an ASSERT: a missing line gives npos, the largest value, and the last
    // comparison below would then pass wrongly.
    ASSERT_NE(cache, std::string::npos) << r.out;
    EXPECT_LT(strategy, specs);
    EXPECT_LT(specs, cache);
    // Node c has a single instance that depends on instances 0 and 1 of b, which makes two
    // dependencies, and it may run once both are done.
    EXPECT_NE(r.out.find("DEPCOUNT FINAL: node=c, factor=1, total_dep_count=2, threshold=2"), std::string::npos)
        << r.out;
  }
}

// --receiver-threads reaches the scheduler only when the graph has a network source.
TEST_F(CompileStartup, ReceiverThreadsOnlyWithANetworkSource) {
  const std::string network = R"({"network_config": {"socket_type": "udp", "num_sockets": 1, "packet_length": 64,
      "frame_packets": 2, "address": "127.0.0.1", "start_port": 40000, "buffer_depth": 4,
      "extract_packet_func": "noop", "id_function": "noop", "index_function": {"function": "noop", "args": []}},
    "nodes": [{"name": "a", "function": "noop", "args": []}]})";
  const std::string plain = R"({"nodes": [{"name": "a", "function": "noop", "args": []}]})";
  // The same option is passed both times; only the graph decides whether 2 or 0 receiver threads
  // are expected.
  for (const auto& [graph, receivers] : {std::pair{network, 2}, std::pair{plain, 0}}) {
    SCOPED_TRACE(receivers);
    // The build refuses 0 slots after the scheduler was created, before any
    // socket is bound or frame run.
    const RunResult r = run(graph, {"--receiver-threads", "2", "--record", "--slots", "0"});
    // A configuration error exits with 1, unlike the refusals during compilation above, which exit
    // with 101.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Config error: invalid config: slots must be >= 1 (got 0)\n");
    EXPECT_NE(r.out.find("core allocation available_cores="), std::string::npos) << r.out;
    // Including the name of the next field ends the number, so an expected 2 cannot match a value
    // such as 20.
    EXPECT_NE(r.out.find(fmt::format(" receiver_threads={} receiver_core_start=", receivers)), std::string::npos)
        << r.out;
  }
}

// The node cache line proves that debug output is on, so the absence of spec lines is not just
// silence.
TEST_F(CompileStartup, NoWorkerSpecsNoSpecLines) {
  const RunResult r = run(R"({"nodes": [{"name": "a", "function": "noop", "args": []}]})", {"--debug"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("worker spec"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Creating node cache entry for node 0 name a"), std::string::npos) << r.out;
}

}  // namespace
