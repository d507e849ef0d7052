#pragma once
// Running the real binary from end-to-end tests: files, colour stripping and
// a spawn that captures status, standard output and standard error, with a
// deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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

// A started run of `bin` with `args` in `workdir` (standard output and error
// captured in files there, unless `stdout_fd` is given), with this process's
// environment changed by `env`. The child starts with no signal blocked and
// SIGUSR1 at its default action, whatever the test runner left.
class Child {
 public:
  Child(const std::string& bin, const std::vector<std::string>& args, const fs::path& workdir,
        const EnvChanges& env = {}, std::optional<int> stdout_fd = std::nullopt)
      : out_path_(workdir / "captured.stdout"), err_path_(workdir / "captured.stderr"), own_stdout_(!stdout_fd) {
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
    for (const auto& a : argv_strings) command_ += (command_.empty() ? "" : " ") + a;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());  // relative paths land in the test's directory
    if (stdout_fd) {
      posix_spawn_file_actions_adddup2(&fa, *stdout_fd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &usr1);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn failed: " << rc;
      pid_ = -1;
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(-1);
    }
  }

  pid_t pid() const noexcept { return pid_; }
  void send(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // What the child has written so far.
  std::string out_so_far() const { return own_stdout_ ? read_file(out_path_) : std::string(); }
  std::string err_so_far() const { return read_file(err_path_); }

  // Waits until `done()` holds, checking every few milliseconds; false when
  // the child ends first (after a last look) or after `limit`.
  template <class Pred>
  bool wait_until(Pred done, std::chrono::seconds limit = kProcessDeadline) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (pid_ <= 0 || exited() || std::chrono::steady_clock::now() > end) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Waits until `text` appears in the captured standard output, colour codes
  // left out.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = kProcessDeadline) const {
    return wait_until([&] { return strip_colour(out_so_far()).find(text) != std::string::npos; }, limit);
  }

  // Waits for the end. Past `deadline` the child is killed and the test fails
  // with the command line and what the child wrote.
  RunResult wait(std::chrono::seconds deadline = kProcessDeadline) {
    RunResult r;
    if (pid_ <= 0) return r;
    const int ws = reap(std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count());
    if (ws == kHung) {
      ::kill(pid_, SIGKILL);
      r.hung = true;
      r.signal = SIGKILL;
      reap(-1);
      ADD_FAILURE() << "still running after " << deadline.count() << " s, killed: " << command_
                    << "\n--- stderr:\n" << err_so_far() << "\n--- stdout (tail):\n" << tail(out_so_far());
    } else {
      if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
      if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
    }
    pid_ = -1;
    if (own_stdout_) r.out = read_file(out_path_);
    r.err = read_file(err_path_);
    return r;
  }

 private:
  static constexpr int kHung = -1;

  static std::string tail(const std::string& s) { return s.size() <= 4000 ? s : s.substr(s.size() - 4000); }

  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // The wait status, or kHung when the child still runs after `limit_ms`
  // (negative: no limit).
  int reap(long long limit_ms) {
    if (limit_ms >= 0) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      while (!exited()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          if (pidfd >= 0) ::close(pidfd);
          return kHung;
        }
        if (pidfd >= 0) {
          pollfd p{pidfd, POLLIN, 0};
          ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      if (pidfd >= 0) ::close(pidfd);
    }
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    return ws;
  }

  fs::path out_path_;
  fs::path err_path_;
  bool own_stdout_;
  std::string command_;
  pid_t pid_ = -1;
};

// Runs the command to its end (see Child) within `deadline`.
inline RunResult run_process(const std::string& bin, const std::vector<std::string>& args, const fs::path& workdir,
                             const EnvChanges& env = {}, std::optional<int> stdout_fd = std::nullopt,
                             std::chrono::seconds deadline = kProcessDeadline) {
  Child child(bin, args, workdir, env, stdout_fd);
  return child.wait(deadline);
}

}  // namespace ruvex_test
