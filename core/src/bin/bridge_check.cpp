/*
 * Compares the Python version a plug-in library's bridge reports with that of the interpreter in
 * this process. check_python_bridge_abi gets the version from embedded_python_version, which
 * starts the interpreter if needed, then loads the library and calls its exported function for the
 * bridge word. A mismatch or failed load returns as a ProcessExit, while trouble with the
 * interpreter itself is fatal.
 */
#include "bridge_check.hpp"

#include <Python.h>
#include <dlfcn.h>

#include <fmt/format.h>

#include "fatal.hpp"
#include "logging.hpp"

namespace ruvex_driver {

std::string bridge_mismatch_report(std::uint32_t major, std::uint32_t minor, std::uint32_t word) {
  // A word of 0x030B8000 prints as Python 3.11 with GIL_DISABLED=1. The expected side shows a
  // fixed 0 because expected_bridge_word leaves bit 15 clear.
  return fmt::format(
      "ruvex: Python bridge ABI mismatch!\n"
      "  Binary expects: Python {}.{} (GIL_DISABLED={})\n"
      "  Bridge reports: Python {}.{} (GIL_DISABLED={})\n"
      "Rebuild the bridge with the same Python interpreter used to build this binary,\n"
      "or pass python_interpreter= matching the bridge's Python version to app.build().\n",
      major, minor, 0, (word >> 24) & 0xFFu, (word >> 16) & 0xFFu, (word >> 15) & 1u);
}

bool parse_python_version(const char* text, std::uint32_t& major, std::uint32_t& minor) noexcept {
  if (text == nullptr) return false;
  // Advances the captured text pointer, so the second call starts where the first stopped. In
  // "3.11.2" it reads 3, then 11, and the rest is ignored.
  auto number = [&text](std::uint32_t& out) {
    if (*text < '0' || *text > '9') return false;
    std::uint32_t v = 0;
    while (*text >= '0' && *text <= '9') {
      v = v * 10 + static_cast<std::uint32_t>(*text - '0');
      if (v > 255) return false;  // one byte of the version word
      ++text;
    }
    out = v;
    return true;
  };
  // major may already be written when a later step returns false.
  if (!number(major)) return false;
  if (*text != '.') return false;
  ++text;
  return number(minor);
}

std::pair<std::uint32_t, std::uint32_t> embedded_python_version() {
  if (!Py_IsInitialized()) {
    // Only the version is wanted. PYTHON* variables could install signal
    // handlers (PYTHONFAULTHANDLER, PYTHONDEVMODE) or change stdio buffering,
    // and site would run the .pth files of site-packages in this process.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Py_IgnoreEnvironmentFlag = 1;
    Py_NoSiteFlag = 1;
#pragma GCC diagnostic pop
    Py_InitializeEx(0);
    // Nobody holds the interpreter lock from here on.
    (void)PyEval_SaveThread();
  } else if (_Py_IsFinalizing()) {
    // Taking the lock while the interpreter finalises can hang or end the calling thread, so the
    // process stops here first.
    ruvex_core::fatal("The embedded Python interpreter is shutting down");
  }
  const PyGILState_STATE gil = PyGILState_Ensure();
  const char* version = Py_GetVersion();
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  const bool ok = parse_python_version(version, major, minor);
  // Copied while the lock is held, for the message after its release; a null pointer becomes an
  // empty text.
  const std::string text = version != nullptr ? version : "";
  PyGILState_Release(gil);
  if (!ok) ruvex_core::fatalf("Unexpected Python version text '{}'", text);
  return {major, minor};
}

ruvex_types::Expected<void, ProcessExit> check_python_bridge_abi(const std::string& dylib) {
  const auto [major, minor] = embedded_python_version();

  void* lib = ::dlopen(dylib.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    // Reading dlerror also clears it, so the result is kept instead of calling twice.
    const char* err = ::dlerror();
    return ruvex_types::unexpected(
        ProcessExit{1, "", fmt::format("ruvex: failed to pre-load bridge dylib for ABI check: {}\n",
                                       err != nullptr ? err : "dlopen failed, but system did not report the error")});
  }
  (void)::dlerror();
  void* sym = ::dlsym(lib, kBridgeSymbol);
  // A library that does not export the symbol passes without a check.
  if (sym != nullptr) {
    using AbiFn = std::uint32_t (*)();
    const std::uint32_t word = reinterpret_cast<AbiFn>(sym)();
    // The whole word must match: for 3.11 that is 0x030B0000 exactly, with no lower bit set.
    if (word != expected_bridge_word(major, minor)) {
      ::dlclose(lib);
      return ruvex_types::unexpected(ProcessExit{1, "", bridge_mismatch_report(major, minor, word)});
    }
    RVX_DEBUG("main", "Python bridge ABI verified", ruvex_core::logging::text("abi", fmt::format("0x{:08X}", word)));
  }
  ::dlclose(lib);
  return {};
}

}  // namespace ruvex_driver
