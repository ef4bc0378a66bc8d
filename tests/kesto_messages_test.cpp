// Paths in messages: a path with control characters is printed with them
// escaped, so that every diagnostic of kesto and kesto_heal stays one line.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

// Runs the built kesto and kesto_heal in a temporary directory and holds their whole stderr
// against the expected line. The paths are given relative to that directory: kesto prints them as
// given, while kesto_heal is expected to print them with the directory in front. The first test
// covers archives that are malformed or absent, the second an extraction directory that does not
// exist.
TEST(Messages, PathsWithControlCharactersStayOnOneLine) {
  const std::string dir = fixture::make_temp_dir();
  // Three bytes are enough for the open to succeed and the magic/version check to fail.
  fixture::write_file(dir + "/tr\nunc.kesto", fixture::Bytes{'K', 'S', 'T'});
  fixture::write_file(dir + "/a\\b.kesto", fixture::Bytes{'K', 'S', 'T'});
  const struct {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{KESTO_EXE, "-T", "tr\nunc.kesto"},
       "kesto: tr\\nunc.kesto is not an kesto archive (bad magic/version)\n"},
      {{KESTO_EXE, "-t", "no\x1b[2J.kesto"},
       "kesto: cannot open no\\033[2J.kesto: No such file or directory\n"},
      {{KESTO_EXE, "-x", "tr\nunc.kesto", "-C", "no\ndir"},
       "kesto: tr\\nunc.kesto is not an kesto archive (bad magic/version)\n"},
      {{KESTO_HEAL_EXE, "tr\nunc.kesto"},
       "kesto_heal: " + dir + "/tr\\nunc.kesto is not an kesto archive (bad magic/version)\n"},
      {{KESTO_HEAL_EXE, "x\ty.kesto"},
       "kesto_heal: cannot open " + dir + "/x\\ty.kesto: No such file or directory\n"},
      // A path without control characters prints exactly as given, backslash and all.
      {{KESTO_HEAL_EXE, "a\\b.kesto"},
       "kesto_heal: " + dir + "/a\\b.kesto is not an kesto archive (bad magic/version)\n"},
  };
  fixture::RunOptions in_dir;
  in_dir.cwd = dir;
  // In the -x case both the archive and the -C directory are bad; the expected text names the
  // archive, so that check must come first.
  for (const auto& c : cases) {
    const fixture::RunResult r = fixture::run_program(c.argv, in_dir);
    EXPECT_NE(r.status, 0) << testing::PrintToString(c.argv);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.argv);
  }
  fixture::remove_tree(dir);
}

TEST(Messages, ExtractionDirectoryIsEscaped) {
  const std::string dir = fixture::make_temp_dir();
  fixture::write_file(dir + "/x", fixture::Bytes{'x'});
  fixture::RunOptions in_dir;
  in_dir.cwd = dir;
  // A sound archive is needed here, since a bad one would be reported before the directory is
  // opened.
  ASSERT_EQ(fixture::run_program({KESTO_EXE, "-c", "a.kesto", "x"}, in_dir).status, 0);
  const fixture::RunResult r =
      fixture::run_program({KESTO_EXE, "-x", "a.kesto", "-C", "no\ndir"}, in_dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: cannot open directory no\\ndir: No such file or directory\n");
  fixture::remove_tree(dir);
}

}  // namespace
