// ctest-labels: concurrency
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>

#include "debug.hpp"
#include "logging.hpp"
#include "support/sync.hpp"

using namespace ruvex_core::logging;

namespace {

struct FilterCase {
  const char* spec;
  Level level;
  const char* target;
  bool passes;
};

TEST(LogFilter, DirectiveTable) {
  const FilterCase cases[] = {
      {"info", Level::Info, "main", true},
      {"info", Level::Debug, "main", false},
      {"info", Level::Error, "ruvex_core::scheduler", true},
      {"debug", Level::Debug, "ruvex_core::debug", true},
      {"debug", Level::Trace, "ruvex_core::debug", false},
      {"trace", Level::Trace, "x", true},
      {"off", Level::Error, "main", false},
      {"warn", Level::Info, "main", false},
      {"warn", Level::Warn, "main", true},
      // A target directive covers its own target and those below it, on :: boundaries.
      {"ruvex_core=debug", Level::Debug, "ruvex_core::runtime::threading", true},
      {"ruvex_core::run=debug", Level::Debug, "ruvex_core::runtime", false},
      {"ruvex_core::runtime=debug", Level::Debug, "ruvex_core::runtime", true},
      {"ruvex_core::runtime=debug", Level::Debug, "ruvex_core::runtimes", false},
      // Nothing matches: nothing passes.
      {"ruvex_core=trace", Level::Error, "main", false},
      {"", Level::Error, "main", false},
      {",,", Level::Error, "main", false},
      // The most specific target wins, in either order.
      {"info,ruvex_core::scheduler=off", Level::Error, "ruvex_core::scheduler", false},
      {"ruvex_core::scheduler=off,info", Level::Error, "ruvex_core::scheduler", false},
      {"ruvex_core::scheduler=off,info", Level::Info, "ruvex_core::runtime", true},
      {"warn,ruvex_core=trace,ruvex_core::debug=error", Level::Debug, "ruvex_core::debug", false},
      {"warn,ruvex_core=trace,ruvex_core::debug=error", Level::Debug, "ruvex_core::graph", true},
      {"warn,ruvex_core=trace,ruvex_core::debug=error", Level::Info, "main", false},
      // Two bare levels: the later one decides.
      {"error,debug", Level::Debug, "main", true},
      {"debug,error", Level::Warn, "main", false},
      // Level names in any letter case, blanks around pieces.
      {" INFO , main=Debug", Level::Debug, "main", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    ASSERT_TRUE(f.has_value()) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.passes) << "filter '" << c.spec << "' target " << c.target;
  }
}

TEST(LogFilter, InvalidDirectivesAreRejectedWhole) {
  for (const char* spec : {"verbose", "info,bogus", "main=", "=info", "main=loud", "a:b=info", "a::=info", "::a=info"}) {
    EXPECT_FALSE(Filter::parse(spec).has_value()) << spec;
  }
}

TEST(LogFilter, MaxLevel) {
  EXPECT_EQ(Filter::parse("info")->max_level(), Level::Info);
  EXPECT_EQ(Filter::parse("warn,main=trace")->max_level(), Level::Trace);
  EXPECT_FALSE(Filter::parse("off")->max_level().has_value());
  EXPECT_FALSE(Filter::parse("")->max_level().has_value());
}

class EnvVar {
 public:
  explicit EnvVar(const char* value) {
    if (value) ::setenv("RUVEX_LOG", value, 1); else ::unsetenv("RUVEX_LOG");
  }
  ~EnvVar() { ::unsetenv("RUVEX_LOG"); }
};

TEST(LogFilter, FromEnvironment) {
  {
    EnvVar v(nullptr);
    auto f = Filter::from_env("info");
    EXPECT_TRUE(f.enabled(Level::Info, "main"));
    EXPECT_FALSE(f.enabled(Level::Debug, "main"));
  }
  {
    EnvVar v("warn");  // replaces the default, also "debug"
    auto f = Filter::from_env("debug");
    EXPECT_FALSE(f.enabled(Level::Info, "main"));
    EXPECT_TRUE(f.enabled(Level::Warn, "main"));
  }
  {
    EnvVar v("");  // set but empty: nothing at all
    auto f = Filter::from_env("debug");
    EXPECT_FALSE(f.enabled(Level::Error, "main"));
  }
  {
    EnvVar v("warn,nonsense");  // one bad piece: the default applies
    auto f = Filter::from_env("debug");
    EXPECT_TRUE(f.enabled(Level::Debug, "main"));
  }
  {
    EnvVar v("warn\xff");  // not valid text: the default applies
    auto f = Filter::from_env("info");
    EXPECT_TRUE(f.enabled(Level::Info, "main"));
  }
}

TEST(LogLine, LayoutAndFieldKinds) {
  const Field fields[] = {num("count", 42), flag("ok", true), display("range", std::string("0-3")),
                          text("path", "a\"b\\c\n"), debug("value", "I32(1)"), num("neg", -7)};
  const std::string line = format_line(Level::Info, "ruvex_core::scheduler", "core allocation", fields, false);
  const std::regex re(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO ruvex_core::scheduler: core allocation count=42 ok=true range=0-3 path="a\\"b\\\\c\\n" value=I32\(1\) neg=-7\n$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(LogLine, LevelsAreFiveCharacters) {
  const std::pair<Level, const char*> levels[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"}, {Level::Warn, " WARN"}, {Level::Error, "ERROR"}};
  for (const auto& [lvl, name] : levels) {
    const std::string line = format_line(lvl, "main", "m", {}, false);
    EXPECT_EQ(line.substr(28, 5), name) << line;
    EXPECT_EQ(line.substr(33), " main: m\n");
  }
}

TEST(LogLine, ColourOnlyWhenAsked) {
  const Field fields[] = {num("n", 1)};
  const std::string line = format_line(Level::Warn, "main", "m", fields, true);
  EXPECT_NE(line.find("\x1b["), std::string::npos);
  // Stripping the codes leaves the plain layout.
  const std::string plain = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_EQ(plain.substr(27), "  WARN main: m n=1\n");
}

TEST(Capture, RecordsFieldsAndFilters) {
  ScopedCapture cap("info,ruvex_core::scheduler=debug");
  RVX_INFO("main", "hello", num("n", 3), text("s", "x"));
  RVX_DEBUG("main", "hidden");
  RVX_DEBUG("ruvex_core::scheduler", "shown");
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "hello");
  EXPECT_EQ(events[0].field("n"), "3");
  EXPECT_EQ(events[0].field("s"), "\"x\"");
  EXPECT_EQ(events[1].target, "ruvex_core::scheduler");
}

TEST(Capture, FieldsAreNotEvaluatedWhenDisabled) {
  ScopedCapture cap("warn");
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return 1;
  };
  RVX_INFO("main", "skipped", num("n", expensive()));
  RVX_WARN("main", "kept", num("n", expensive()));
  EXPECT_EQ(evaluated, 1);
}

TEST(PrintDebug, BuildsTextOnlyWhenEnabled) {
  int built = 0;
  auto builder = [&] {
    ++built;
    return std::string("DEPCOUNT node 3");
  };
  {
    // A directive for the calling module does not reach the debug target.
    ScopedCapture cap("info,ruvex_core::graph=debug");
    ruvex_core::debug::print_debug(builder);
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(cap.events().empty());
  }
  {
    ScopedCapture cap("info,ruvex_core::debug=debug");
    ruvex_core::debug::print_debug(builder);
    EXPECT_EQ(built, 1);
    const auto events = cap.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Debug);
    EXPECT_EQ(events[0].target, "ruvex_core::debug");
    EXPECT_EQ(events[0].message, "DEPCOUNT node 3");
    EXPECT_TRUE(events[0].fields.empty());
  }
}

TEST(Capture, ManyThreadsLogConcurrently) {
  ScopedCapture cap("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) RVX_INFO("main", "tick", num("t", t), num("i", i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap.events().size(), 8u * 200u);
}

// The quick check before the directives: a level below every directive is
// off without a match; the levels it lets through still go through the
// directives; the floor follows nested captures back out.
TEST(Enabled, CachedFloorFollowsTheActiveFilter) {
  EXPECT_FALSE(enabled(Level::Error, "main"));  // nothing installed in this test program
  {
    ScopedCapture outer("warn,ruvex_core::scheduler=debug");
    EXPECT_FALSE(enabled(Level::Trace, "ruvex_core::scheduler"));
    EXPECT_TRUE(enabled(Level::Debug, "ruvex_core::scheduler"));
    EXPECT_FALSE(enabled(Level::Debug, "main"));  // passes the floor, not the directives
    EXPECT_TRUE(enabled(Level::Warn, "main"));
    {
      ScopedCapture inner("off");
      EXPECT_FALSE(enabled(Level::Error, "main"));
    }
    EXPECT_TRUE(enabled(Level::Debug, "ruvex_core::scheduler"));
    EXPECT_FALSE(enabled(Level::Info, "main"));
  }
  EXPECT_FALSE(enabled(Level::Error, "main"));
}

// A capture may end while other threads are logging into it: an emitter that
// read the sink finishes before the sink goes, later events are dropped.
// (Before, an emitter could record into a capture already destroyed; the
// sanitizer build reports that as a use after free.)
TEST(Capture, EndsWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stop, t] {
      while (!stop.load(std::memory_order_relaxed)) RVX_INFO("main", "tick", num("t", t));
    });
  }
  std::size_t seen = 0;
  for (int round = 0; round < 2000; ++round) {
    auto cap = std::make_unique<ScopedCapture>("info");
    std::this_thread::yield();
    seen += cap->events().size();
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_GT(seen, 0u);
}

// Lines from several threads through the real writer never interleave, and a
// line written after descriptor 1 is moved goes to the new target.
TEST(Writer, WholeLinesFromManyThreads) {
  char path[] = "/tmp/ruvex_log_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EXIT(
      {
        ::dup2(fd, STDOUT_FILENO);
        install(*Filter::parse("info"), false);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
          threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) RVX_INFO("main", "tick", num("t", t), text("pad", std::string(100, 'x')));
          });
        }
        for (auto& th : threads) th.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string content;
  char buf[65536];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(path);
  const std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO main: tick t=\d pad="x{100}"$)");
  std::size_t lines = 0, start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = content.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(line, re)) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 8u * 500u);
}

}  // namespace
