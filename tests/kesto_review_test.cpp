// kesto against hostile archives and hostile surroundings, through the real
// executable: archives written by the fixture's own writer with names and
// header fields that kesto -c never makes, a file-size limit that stops a
// write half way, and names that would break the one-line-per-message rule.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

using fixture::Bytes;
using fixture::RunResult;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class KestoReview : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    archive_ = dir_ + "/a.kesto";
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  RunResult kesto(std::vector<std::string> args, fixture::RunOptions options = {}) {
    args.insert(args.begin(), KESTO_EXE);
    if (options.cwd.empty()) options.cwd = dir_;
    return fixture::run_program(args, options);
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void mkdir_here(const std::string& rel) { ASSERT_EQ(mkdir(path(rel).c_str(), 0755), 0) << rel; }

  std::string dir_;
  std::string archive_;
};

// A write stopped by RLIMIT_FSIZE is an ordinary write error, not a signal
// that kills the process with its temporary file left behind: create keeps
// the old archive, extract leaves neither the file nor a temporary one.
TEST_F(KestoReview, FileSizeLimitFailsCleanly) {
  fixture::write_file(path("small"), text("small"));
  ASSERT_EQ(kesto({"-c", "a.kesto", "small"}).status, 0);
  const Bytes before = fixture::read_file(archive_);
  fixture::write_file(path("big.bin"), fixture::pseudo_random(400000, 3));
  fixture::RunOptions limited;
  limited.file_size_limit = 100000;

  RunResult r = kesto({"-c", "a.kesto", "big.bin"}, limited);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(fixture::read_file(archive_), before);
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());

  ASSERT_EQ(kesto({"-c", "b.kesto", "-e", "0", "big.bin"}).status, 0);
  mkdir_here("out");
  r = kesto({"-x", "b.kesto", "-C", "out"}, limited);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: big.bin: cannot write: File too large\n");
  EXPECT_FALSE(fixture::file_exists(path("out/big.bin")));
  EXPECT_TRUE(fixture::names_with_prefix(path("out"), ".kesto-tmp-").empty());
}

}  // namespace
