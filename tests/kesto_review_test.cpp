// kesto against hostile archives and hostile surroundings, through the real
// executable: archives written by the fixture's own writer with names and
// header fields that kesto -c never makes, a file-size limit that stops a
// write half way, and names that would break the one-line-per-message rule.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

using fixture::Bytes;
using fixture::text;
using fixture::node;
using fixture::RunResult;

class KestoReview : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    archive_ = dir_ + "/a.kesto";
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  RunResult kesto(std::vector<std::string> args, fixture::RunOptions options = {}) {
    return fixture::run_in(dir_, KESTO_EXE, std::move(args), std::move(options));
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
  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "small"}).status, 0);
  const Bytes before = fixture::read_file(archive_);
  fixture::write_file(path("big.bin"), fixture::pseudo_random(400000, 3));
  fixture::RunOptions limited;
  limited.file_size_limit = 100000;

  RunResult r = kesto({"-c", "--no-solid", "a.kesto", "big.bin"}, limited);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(fixture::read_file(archive_), before);
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());

  ASSERT_EQ(kesto({"-c", "--no-solid", "b.kesto", "-e", "0", "big.bin"}).status, 0);
  mkdir_here("out");
  r = kesto({"-x", "b.kesto", "-C", "out"}, limited);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: big.bin: cannot write: File too large\n");
  EXPECT_FALSE(fixture::file_exists(path("out/big.bin")));
  EXPECT_TRUE(fixture::names_with_prefix(path("out"), ".kesto-tmp-").empty());
}

// Memory running out half way through a create (the level-9 compressor of
// a large file does not fit in the address space) ends the run with status
// 2; the temporary file goes and the old archive stays.
TEST_F(KestoReview, OutOfMemoryDuringCreateLeavesNoTemporaryFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
  fixture::write_file(path("small"), text("small"));
  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "small"}).status, 0);
  const Bytes before = fixture::read_file(archive_);
  fixture::write_file(path("big"), Bytes(64u << 20, 0));
  fixture::RunOptions options;
  options.cwd = dir_;
  const RunResult r = fixture::run_program(
      {"sh", "-c", "ulimit -v 100000 && exec \"$0\" -c a.kesto --no-solid -j 1 -9 small big", KESTO_EXE}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: big: cannot encode entry\n");
  EXPECT_EQ(fixture::read_file(archive_), before);
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
#endif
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

mode_t mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Archives that kesto -c never writes, extracted into an empty directory:
// what is written, what is refused with which message, and the status.
TEST_F(KestoReview, HostileArchivesExtractOnlyBelowTheTarget) {
  const fixture::Entry dir_d = node("d/", {}, 040755);
  struct Case {
    const char* what;
    std::vector<fixture::Entry> entries;
    int status;
    std::string err;
    std::function<void(const std::string& out)> check;
  };
  const std::string long_leaf(300, 'n');
  const Case cases[] = {
      {"a file, then a directory of the same name",
       {node("d", text("file")), dir_d},
       2,
       "kesto: d/: exists and is not a directory; not extracted\n",
       [](const std::string& out) { EXPECT_EQ(fixture::read_file(out + "/d"), text("file")); }},
      {"a directory, then a file of the same name",
       {dir_d, node("d", text("file"))},
       2,
       "kesto: d: a directory is in the way; not extracted\n",
       [](const std::string& out) { EXPECT_TRUE(S_ISDIR(mode_of(out + "/d"))); }},
      {"a file where a later path needs a directory",
       {node("a", text("file")), node("a/b", text("below"))},
       2,
       "kesto: a/b: cannot create the directory a: Not a directory\n",
       [](const std::string& out) { EXPECT_EQ(fixture::read_file(out + "/a"), text("file")); }},
      {"a device whose data is not 8 bytes is inconsistent; its bytes are kept beside",
       {node("dev", text("c"), 020000 | 04666)},
       3,
       "kesto: dev: inconsistent entry: a device whose data is not 8 bytes; its 1 bytes "
       "extracted as dev.data\n",
       [](const std::string& out) {
         EXPECT_FALSE(fixture::file_exists(out + "/dev"));
         EXPECT_EQ(mode_of(out + "/dev.data"), mode_t{0100666});
         EXPECT_EQ(fixture::read_file(out + "/dev.data"), text("c"));
       }},
      {"garbage type bits name no type that can be created",
       {node("all", text("f"), 0xffffffffu)},
       2,
       "kesto: all: an entry of file type 170000 cannot be created; not extracted\n",
       [](const std::string& out) { EXPECT_FALSE(fixture::file_exists(out + "/all")); }},
      // A refused name is damage: its entry (80 + 9 + 1 bytes after the
      // first, which ends at 16 + 80 + 4 + 1) is skipped, the rest extracted.
      {"a NUL byte in a name: that entry is skipped",
       {node("safe", text("s")), node(std::string("x/..\0tail", 9), text("s"))},
       3,
       "kesto: a.kesto is truncated or has a corrupt entry header\n"
       "kesto: a.kesto: damaged bytes 101..191 skipped; entries there are lost\n",
       [](const std::string& out) {
         EXPECT_EQ(fixture::read_file(out + "/safe"), text("s"));
         EXPECT_FALSE(fixture::file_exists(out + "/x"));
       }},
      {"\"x/\" then \"x/../..\": that entry is skipped",
       {node("x/", {}, 040755), node("x/../..", text("up"))},
       3,
       "kesto: a.kesto is truncated or has a corrupt entry header\n"
       "kesto: a.kesto: damaged bytes 98..187 skipped; entries there are lost\n",
       [](const std::string& out) {
         EXPECT_TRUE(S_ISDIR(mode_of(out + "/x")));
         EXPECT_EQ(fixture::read_file(out + "/up"), Bytes{});
       }},
      {"the target directory itself is never changed",
       {node("./", {}, 040000), node(".", text("data"))},
       2,
       "kesto: .: names the target directory itself; not extracted\n",
       [](const std::string& out) { EXPECT_EQ(mode_of(out) & 07777, mode_t{0755}); }},
      {"a component longer than the system allows",
       {node(long_leaf, text("long"))},
       2,
       "kesto: " + long_leaf + ": cannot create: File name too long\n",
       [](const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::write_file(archive_, fixture::build_archive(c.entries).bytes);
    const std::string out = path("out");
    fixture::remove_tree(out);
    mkdir_here("out");
    const RunResult r = kesto({"-x", "a.kesto", "-C", "out"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    c.check(out);
    EXPECT_TRUE(fixture::names_with_prefix(out, ".kesto-tmp-").empty());
    EXPECT_EQ(fixture::read_file(path("up")), Bytes{});
  }
}

// A directory that exists before the extraction keeps its permission bits
// and time unless -f is given, so that an archive cannot open up, say, a
// user's private directory; a directory the extraction creates gets the
// entry's.
TEST_F(KestoReview, ExistingDirectoryKeepsItsModeWithoutForce) {
  const std::vector<fixture::Entry> entries{node("private/", {}, 040777),
                                            node("private/new/", {}, 040750),
                                            node("private/new/f", text("f"))};
  fixture::write_file(archive_, fixture::build_archive(entries).bytes);
  mkdir_here("out");
  mkdir_here("out/private");
  ASSERT_EQ(chmod(path("out/private").c_str(), 0700), 0);
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("out/private").c_str(), times, 0), 0);

  RunResult r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st;
  ASSERT_EQ(lstat(path("out/private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(mode_of(path("out/private/new")), mode_t{040750});
  EXPECT_EQ(fixture::read_file(path("out/private/new/f")), text("f"));

  r = kesto({"-x", "a.kesto", "-C", "out", "-f"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lstat(path("out/private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
}

// Directory modes are set deepest first whatever the order of the entries:
// a parent without search permission listed after its subdirectory must not
// lock the extraction out of that subdirectory.  Run as an ordinary user (as
// root no permission stops anything).
TEST_F(KestoReview, DirectoryModesAreSetDeepestFirst) {
  const std::vector<fixture::Entry> entries{node("a/b/", {}, 040750), node("a/", {}, 040600)};
  fixture::write_file(archive_, fixture::build_archive(entries).bytes);
  mkdir_here("out");
  std::vector<std::string> argv{KESTO_EXE, "-x", "a.kesto", "-C", "out"};
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(archive_.c_str(), 0644), 0);
    ASSERT_EQ(chown(path("out").c_str(), 65534, 65534), 0);
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  fixture::RunOptions options;
  options.cwd = dir_;
  const RunResult r = fixture::run_program(argv, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(path("out/a")), mode_t{040600});
  ASSERT_EQ(chmod(path("out/a").c_str(), 0700), 0);  // as the owner would, to look inside
  EXPECT_EQ(mode_of(path("out/a/b")), mode_t{040750});
}

// A path nested deeper than PATH_MAX is extracted, every component opened
// relative to the one before it.
TEST_F(KestoReview, NestingDeeperThanPathMaxIsExtracted) {
  std::string name;
  for (int i = 0; i < 2200; ++i) name += "d/";
  name += "leaf";
  ASSERT_GT(name.size(), 4096u);
  fixture::write_file(archive_, fixture::build_archive({node(name, text("deep"))}).bytes);
  mkdir_here("out");
  const RunResult r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  int fd = open(path("out").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 2200 && fd >= 0; ++i) {
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  const int leaf = openat(fd, "leaf", O_RDONLY);
  close(fd);
  ASSERT_GE(leaf, 0);
  char buf[8] = {};
  EXPECT_EQ(read(leaf, buf, sizeof buf), 4);
  close(leaf);
  EXPECT_EQ(std::string(buf), "deep");
  // The test directory's removal works on whole paths; rm walks any depth.
  EXPECT_EQ(fixture::run_program({"rm", "-rf", path("out")}).status, 0);
}

}  // namespace
