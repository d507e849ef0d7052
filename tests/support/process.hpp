#pragma once
// Running the real binary from end-to-end tests: files, colour stripping and
// a spawn that captures status, standard output and standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace ruvex_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// How often `part` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Log lines on the console carry colour codes.
inline std::string strip_colour(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// A run still going after this long hangs: it is killed and the test fails.
inline constexpr std::chrono::seconds kProcessDeadline{120};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  bool hung = false;  // killed at the deadline
  std::string out;
  std::string err;
};

// Environment changes for a run: a value replaces, an empty optional removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `bin` with `args` in `workdir` (standard output and error captured in
// files there, unless `stdout_fd` is given), with this process's environment
// changed by `env`. A run that outlives `deadline` is killed and reported
// as a failure naming its arguments.
inline RunResult run_process(const std::string& bin, const std::vector<std::string>& args, const fs::path& workdir,
                             const EnvChanges& env = {}, std::optional<int> stdout_fd = std::nullopt,
                             std::chrono::seconds deadline = kProcessDeadline) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{bin};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string out_path = (workdir / "captured.stdout").string();
  const std::string err_path = (workdir / "captured.stderr").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());  // relative paths land in the test's directory
  if (stdout_fd) {
    posix_spawn_file_actions_adddup2(&fa, *stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  RunResult r;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    return r;
  }
  int ws = 0;
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const pid_t done = waitpid(pid, &ws, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > end) {
      std::string line;
      for (const auto& a : args) line += " " + a;
      ADD_FAILURE() << "process hung: killed after " << deadline.count() << " s:" << line;
      r.hung = true;
      ::kill(pid, SIGKILL);
      while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  if (!stdout_fd) r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

}  // namespace ruvex_test
