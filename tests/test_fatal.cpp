// ctest-labels: concurrency
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "fatal.hpp"
#include "support/sync.hpp"

using namespace ruvex_core;

TEST(Fatal, ThrowsTheMessage) {
  try {
    fatalf("Function '{}' not found in registry", "fft");
    FAIL() << "fatal returned";
  } catch (const FatalStop& stop) {
    EXPECT_EQ(stop.message, "Function 'fft' not found in registry");
  }
}

// FatalStop passes the std::exception handler because it does not derive from that class; if it
// did, any generic handler on the way up could swallow a fatal stop.
TEST(Fatal, IsNotSwallowedByStdExceptionHandlers) {
  bool caught_as_std = false;
  try {
    try {
      fatal("x");
    } catch (const std::exception&) {
      caught_as_std = true;
    }
  } catch (const FatalStop&) {
  }
  EXPECT_FALSE(caught_as_std);
}

// The _Exit(0) is reached only if run_thread_root returns, and status 0 then fails the check for
// 101.
TEST(FatalDeath, MainThreadExitsWith101AndReportsOnStderr) {
  EXPECT_EXIT(
      {
        set_thread_label("main");
        run_thread_root(ThreadKind::Main, [] { fatal("Failed to create output file: No such file or directory"); });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "main.*Failed to create output file: No such file or directory");
}

TEST(FatalDeath, ResolutionThreadEndsTheProcessWith101) {
  EXPECT_EXIT(
      {
        std::thread t([] { run_thread_root(ThreadKind::Resolution, [] { fatal("slot 99 out of range"); }); });
        t.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "slot 99 out of range");
}

// For a pool worker the process ends through SIGABRT, not through exit status 101 as for the main
// and resolution kinds.
TEST(FatalDeath, PoolTaskAborts) {
  EXPECT_EXIT(
      {
        std::thread t([] { run_thread_root(ThreadKind::PoolWorker, [] { fatal("zero predecessor factor"); }); });
        t.join();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "zero predecessor factor");
}

TEST(Fatal, CustomWorkerAndControllerEndAlone) {
  // With these kinds run_thread_root returns false and the process lives on. The flag starts true,
  // so the false must come from the call; the check below starts from false for the same reason.
  for (ThreadKind kind : {ThreadKind::CustomWorker, ThreadKind::TimingController, ThreadKind::RecordCollector}) {
    bool ok = true;
    std::thread t([&] { ok = run_thread_root(kind, [] { fatal("job failed"); }); });
    t.join();
    EXPECT_FALSE(ok);
  }
  bool ok = false;
  std::thread t([&] { ok = run_thread_root(ThreadKind::CustomWorker, [] {}); });
  t.join();
  EXPECT_TRUE(ok);
}

// An exception leaving a noexcept function calls std::terminate, so exit status 101 shows that
// fatal_now ends the process without throwing out of the lambda.
TEST(FatalDeath, FatalNowFromNoexceptCode) {
  EXPECT_EXIT(
      {
        set_thread_kind(ThreadKind::Main);
        [] () noexcept { fatal_now("release path failed"); }();
      },
      ::testing::ExitedWithCode(101), "release path failed");
}

// exit_process flushes buffered standard output and skips static destructors.
struct LoudAtExit {
  ~LoudAtExit() { std::fputs("static destructor ran", stdout); }
};
// A static object, so its text would reach the child's redirected stdout if static destructors ran
// there.
static LoudAtExit g_loud;

TEST(ExitProcess, FlushesAndSkipsStaticDestructors) {
  // A writable array, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/ruvex_exit_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fd, STDOUT_FILENO);
    std::fputs("listing without newline", stdout);  // buffered: stdout is a file
    exit_process(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The exact match checks both halves: missing text means no flush, extra text means that the
  // destructor ran.
  EXPECT_EQ(ss.str(), "listing without newline");
  ::close(fd);
  ::unlink(path);
}
