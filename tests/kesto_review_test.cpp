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

fixture::Entry node(const std::string& name, const Bytes& data = {}, uint32_t mode = 0100644) {
  fixture::Entry e;
  e.name = name;
  e.data = data;
  e.mode = mode;
  return e;
}

// The lines of a text, each with its newline.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    const size_t end = s.find('\n', start);
    const size_t stop = end == std::string::npos ? s.size() : end + 1;
    out.push_back(s.substr(start, stop - start));
    start = stop;
  }
  return out;
}

// Names with a newline, an escape sequence or a backslash are shown escaped,
// so that a hostile name can neither forge a listing line or split a
// diagnostic in two, nor send control sequences to the terminal.
TEST_F(KestoReview, ControlCharactersInNamesAreEscaped) {
  const std::string forged = "x\n-rwsr-xr-x  1 B  2020-01-01 00:00:00 UTC  none  /etc/passwd";
  std::vector<fixture::Entry> entries{node(forged, text("one")),
                                      node("bell\x07\x1b[2J\\z", text("two")),
                                      node("bad\rname", text("three"))};
  entries[2].bad_digest = true;
  fixture::write_file(archive_, fixture::build_archive(entries).bytes);
  const std::string forged_shown =
      "x\\n-rwsr-xr-x  1 B  2020-01-01 00:00:00 UTC  none  /etc/passwd";

  RunResult r = kesto({"-t", "a.kesto"});
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> listed = lines(r.out);
  ASSERT_EQ(listed.size(), 3u) << r.out;
  EXPECT_NE(listed[0].find("  " + forged_shown + "\n"), std::string::npos) << listed[0];
  EXPECT_NE(listed[1].find("  bell\\a\\033[2J\\\\z\n"), std::string::npos) << listed[1];
  EXPECT_NE(listed[2].find("  bad\\rname\n"), std::string::npos) << listed[2];

  r = kesto({"-T", "a.kesto"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "kesto: bad\\rname: cannot be recovered\n");

  mkdir_here("out");
  fixture::write_file(path("out/bell\x07\x1b[2J\\z"), text("in the way"));
  r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "kesto: bell\\a\\033[2J\\\\z: already exists; not overwritten (use -f to replace it)\n"
            "kesto: bad\\rname: cannot be recovered; not extracted\n");
  EXPECT_EQ(fixture::read_file(path("out/" + forged)), text("one"));
}

}  // namespace
