// Standard output into a file and back, in process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "output_redirect.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using ruvex_test::read_file;
using ruvex_test::write_file;

TEST(OutputRedirect, RestoreFlushesBufferedTextIntoTheFileAndGivesBackDescriptorOne) {
  const fs::path dir = fs::path(RUVEX_BINARY_DIR) / "test_output_redirect_tmp";
  fs::create_directories(dir);
  const fs::path file = dir / "redirected.txt";
  write_file(file, "old content that must go\n");
  fflush(stdout);
  struct stat before {};
  ASSERT_EQ(fstat(STDOUT_FILENO, &before), 0);

  auto redirect = ruvex_driver::OutputRedirect::to_file(file.string());
  const bool active = redirect.active();
  std::printf("buffered, no newline");  // still in the stdio buffer when restore begins
  redirect.restore();
  redirect.restore();  // a second restore does nothing

  struct stat after {};
  ASSERT_EQ(fstat(STDOUT_FILENO, &after), 0);
  EXPECT_TRUE(active);
  EXPECT_FALSE(redirect.active());
  EXPECT_EQ(read_file(file), "buffered, no newline");
  EXPECT_EQ(before.st_dev, after.st_dev);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace
