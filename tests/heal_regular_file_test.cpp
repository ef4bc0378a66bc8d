// kesto_heal replaces a regular file: a FIFO, a device or a directory given
// as the archive is refused before anything is read, and a FIFO without a
// writer never blocks the run (the run is bounded by timeout(1)).
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

TEST(HealRegularFile, OtherFileTypesAreRefusedWithoutBlocking) {
  const std::string dir = fixture::make_temp_dir();
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/d").c_str(), 0700), 0);
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {dir + "/fifo", "kesto_heal: cannot open " + dir + "/fifo: Not a regular file\n"},
      {"/dev/null", "kesto_heal: cannot open /dev/null: Not a regular file\n"},
      {dir + "/d", "kesto_heal: cannot open " + dir + "/d: Is a directory\n"},
  };
  for (const auto& c : cases) {
    const fixture::RunResult r = fixture::run_program({"timeout", "20", KESTO_HEAL_EXE, c.path});
    EXPECT_EQ(r.status, 2) << c.path;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fixture::names_with_prefix(dir, ".kesto-tmp-").empty());
  fixture::remove_tree(dir);
}

}  // namespace
