// The plug-in bridge check in process: the version word, the mismatch
// report, the embedded interpreter, and the check of real libraries with its
// status-1 results.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge_check.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"

#if defined(RUVEX_TEST_ASAN)
// The embedded interpreter is never finalised: what it allocated is still held at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython"; }
#endif

namespace {

namespace fs = std::filesystem;

std::string plugin(const std::string& name) { return std::string(RUVEX_PLUGIN_DIR) + "/lib" + name + ".so"; }

// The interpreter is started only to read its version: the environment must
// not make it take signals or run site-packages code in this process.
TEST(BridgeCheck, EmbeddedInterpreterIgnoresThePythonEnvironment) {
  ASSERT_EQ(::setenv("PYTHONFAULTHANDLER", "1", 1), 0);
  ASSERT_EQ(::setenv("PYTHONDEVMODE", "1", 1), 0);
  // Compared with what they were before: sanitizer builds have handlers of their own.
  const std::vector<int> signals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGINT, SIGTERM, SIGPIPE};
  std::vector<void (*)(int)> before;
  for (int sig : signals) {
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(sig, nullptr, &sa), 0);
    before.push_back(sa.sa_handler);
  }
  const auto [major, minor] = ruvex_driver::embedded_python_version();
  EXPECT_EQ(major, static_cast<std::uint32_t>(PY_MAJOR_VERSION));
  EXPECT_EQ(minor, static_cast<std::uint32_t>(PY_MINOR_VERSION));
  for (std::size_t i = 0; i < signals.size(); ++i) {
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(signals[i], nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, before[i]) << strsignal(signals[i]);
  }
  EXPECT_FALSE(PyGILState_Check());  // nobody keeps the lock
  const PyGILState_STATE gil = PyGILState_Ensure();
  const bool site_loaded = PyDict_GetItemString(PyImport_GetModuleDict(), "site") != nullptr;
  PyGILState_Release(gil);
  EXPECT_FALSE(site_loaded);
  // A second call finds the interpreter running.
  EXPECT_EQ(ruvex_driver::embedded_python_version(), std::make_pair(major, minor));
}

TEST(BridgeCheck, WordsAndReports) {
  EXPECT_EQ(ruvex_driver::expected_bridge_word(3, 14), 0x030E0000u);
  EXPECT_EQ(ruvex_driver::expected_bridge_word(3, 11), 0x030B0000u);
  EXPECT_EQ(ruvex_driver::bridge_mismatch_report(3, 14, 0x030E8000u),
            "ruvex: Python bridge ABI mismatch!\n"
            "  Binary expects: Python 3.14 (GIL_DISABLED=0)\n"
            "  Bridge reports: Python 3.14 (GIL_DISABLED=1)\n"
            "Rebuild the bridge with the same Python interpreter used to build this binary,\n"
            "or pass python_interpreter= matching the bridge's Python version to app.build().\n");
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  EXPECT_TRUE(ruvex_driver::parse_python_version("3.11.2 (main, Mar 13 2023)", major, minor));
  EXPECT_EQ(major, 3u);
  EXPECT_EQ(minor, 11u);
  EXPECT_TRUE(ruvex_driver::parse_python_version("3.14", major, minor));
  EXPECT_EQ(minor, 14u);
  for (const char* bad : {"", "3", "3.", ".11", "x3.11", "3-11", "3.999"}) {
    EXPECT_FALSE(ruvex_driver::parse_python_version(bad, major, minor)) << bad;
  }
  EXPECT_FALSE(ruvex_driver::parse_python_version(nullptr, major, minor));
}

// What the driver turns into status 1, seen in process.
TEST(BridgeCheck, LibrariesAndTheirResults) {
  const unsigned maj = PY_MAJOR_VERSION;
  const unsigned min = PY_MINOR_VERSION;
  const fs::path dir = fs::path(RUVEX_BINARY_DIR) / "test_bridge_check_tmp";
  fs::create_directories(dir);
  const fs::path not_a_library = dir / "not-a-library.so";
  ruvex_test::write_file(not_a_library, "just text\n");
  const std::string absent = (dir / "absent.so").string();

  struct Case {
    std::string name;
    std::string dylib;
    bool passes;
    std::string err;  // the whole message, or its beginning for loader errors
  };
  const std::vector<Case> cases = {
      {"no bridge symbol", plugin("ruvex_plugin_plain"), true, ""},
      {"matching word", plugin("ruvex_bridge_match"), true, ""},
      {"free-threaded", plugin("ruvex_bridge_freethreaded"), false,
       ruvex_driver::bridge_mismatch_report(maj, min, (maj << 24) | (min << 16) | 0x8000u)},
      {"other minor", plugin("ruvex_bridge_otherminor"), false,
       ruvex_driver::bridge_mismatch_report(maj, min, (maj << 24) | ((min + 1) << 16))},
      {"missing file", absent, false, "ruvex: failed to pre-load bridge dylib for ABI check: " + absent},
      {"not a library", not_a_library.string(), false,
       "ruvex: failed to pre-load bridge dylib for ABI check: " + not_a_library.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = ruvex_driver::check_python_bridge_abi(c.dylib);
    ASSERT_EQ(checked.has_value(), c.passes);
    if (c.passes) continue;
    EXPECT_EQ(checked.error().status, 1);
    EXPECT_EQ(checked.error().out, "");
    EXPECT_EQ(checked.error().err.rfind(c.err, 0), 0u) << checked.error().err;
    EXPECT_EQ(checked.error().err.back(), '\n');
  }
}

}  // namespace
