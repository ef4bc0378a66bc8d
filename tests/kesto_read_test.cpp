// The reading modes of kesto (-t, -T, -x) through the real executable:
// archives read from regular files, pipes, FIFOs and standard input give the
// same lines and statuses; entries whose sizes lie or whose data cannot be
// what their kind says are damage; selectors that match nothing are told;
// links, FIFOs and devices are listed and extracted without ever leaving the
// target directory.  Archives come from the fixture's own writer.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

using fixture::Bytes;
using fixture::text;
using fixture::node;
using fixture::RunResult;

constexpr uint32_t HARDLINK_FLAG = 1u << 16;

fixture::Entry hardlink(const std::string& name, const std::string& target) {
  fixture::Entry e = node(name, text(target));
  e.extra_flags = HARDLINK_FLAG;
  return e;
}

Bytes device_data(uint32_t major, uint32_t minor) {
  Bytes d(8);
  for (int i = 0; i < 4; ++i) {
    d[i] = static_cast<uint8_t>(major >> (8 * i));
    d[4 + i] = static_cast<uint8_t>(minor >> (8 * i));
  }
  return d;
}

class KestoRead : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    archive_ = dir_ + "/a.kesto";
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  RunResult kesto(std::vector<std::string> args) { return fixture::run_in(dir_, KESTO_EXE, std::move(args)); }
  // A shell command line with $K the tool, run in the test directory.
  RunResult shell(const std::string& command) {
    fixture::RunOptions options;
    options.cwd = dir_;
    return fixture::run_program({"bash", "-c", "K=\"$0\"; " + command, KESTO_EXE}, options);
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void write_archive(const std::vector<fixture::Entry>& entries) {
    fixture::write_file(archive_, fixture::build_archive(entries).bytes);
  }
  // Every name below the test directory, except the archive, "out" and what is below "out".
  std::vector<std::string> outside() const {
    std::vector<std::string> names;
    for (const std::string& n : fixture::names_with_prefix(dir_, ""))
      if (n != "a.kesto" && n != "out") names.push_back(n);
    return names;
  }

  std::string dir_;
  std::string archive_;
};

// The same archive through a file, a pipe, standard input and a FIFO: the
// same standard output, standard error and status, for an intact archive
// and for one with bit errors in its entries.
TEST_F(KestoRead, PipesAndFilesGiveTheSameResults) {
  std::vector<fixture::Entry> entries = {node("d/", {}, 040755), node("d/a", text("alpha")),
                                         node("d/big", fixture::text_like(3 << 20, 5)),
                                         node("d/r", fixture::pseudo_random(70000, 9))};
  entries[1].poly_id = 0x0006;
  entries[2].compression = 6;
  entries[2].poly_id = 0x0050;
  entries[3].poly_id = 0x0050;
  fixture::Built built = fixture::build_archive(entries);
  Bytes damaged = built.bytes;
  fixture::flip_per_codeword(damaged, built.entries[2], 3);
  fixture::flip_bit(damaged, built.entries[3], 10);
  for (const Bytes* bytes : {&built.bytes, &damaged}) {
    fixture::write_file(archive_, *bytes);
    for (const std::string& mode : std::vector<std::string>{"-t", "-T", "-x"}) {
      SCOPED_TRACE(mode);
      const std::string tail = mode == "-x" ? " -C out -f" : "";
      const RunResult file = shell("\"$K\" " + mode + " a.kesto" + tail);
      const RunResult pipe = shell("\"$K\" " + mode + " <(cat a.kesto)" + tail);
      const RunResult standard_input = shell("cat a.kesto | \"$K\" " + mode + " -" + tail);
      const RunResult fifo = shell("rm -f f; mkfifo f; cat a.kesto > f & \"$K\" " + mode + " f" + tail);
      if (mode != "-x") {
        EXPECT_NE(file.out, "");
      }
      for (const RunResult* other : {&pipe, &standard_input, &fifo}) {
        EXPECT_EQ(other->status, file.status);
        // The archive's path is part of some lines; the rest is the same.
        std::string out = other->out;
        std::string err = other->err;
        for (const std::string& name : std::vector<std::string>{"/dev/fd/63", "-", "f"}) {
          for (std::string* text : {&out, &err}) {
            for (size_t at; (at = text->find(": " + name + ":")) != std::string::npos;)
              text->replace(at, name.size() + 3, ": a.kesto:");
            for (size_t at; (at = text->find("kesto_heal " + name + " ")) != std::string::npos;)
              text->replace(at, name.size() + 12, "kesto_heal a.kesto ");
          }
        }
        EXPECT_EQ(out, file.out);
        EXPECT_EQ(err, file.err);
      }
      if (mode == "-x") {
        EXPECT_EQ(fixture::read_file(path("out/d/big")), entries[2].data);
      }
    }
  }
}

// A stream is truncated only where its bytes really end: in a header, in
// the stored bytes, or before the end marker; trailing bytes are told too.
// Where the chain of headers breaks, a note says that salvage needs a file.
TEST_F(KestoRead, TruncatedStreamIsToldWhereItEnds) {
  const Bytes bytes = fixture::build_archive({node("a", text("alpha")), node("b", text("beta"))}).bytes;
  struct Case {
    size_t keep;
    std::string err;
    int tested;  // entries the summary counts: those before the end
  };
  const std::string note = "kesto: -: salvage needs a regular file; save the archive to one to read past the damage\n";
  const Case cases[] = {
      {16 + 80 + 1 + 5 + 40, "kesto: - is truncated or has a corrupt entry header\n" + note, 1},
      {16 + 80 + 1 + 5 + 80 + 1 + 2, "kesto: - is truncated\n", 1},
      {bytes.size() - 1, "kesto: - is truncated or has a corrupt entry header\n" + note, 2},
  };
  for (const Case& c : cases) {
    fixture::write_file(archive_, Bytes(bytes.begin(), bytes.begin() + c.keep));
    const RunResult r = shell("\"$K\" -T - < a.kesto");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.err) << c.keep;
    const std::string n = std::to_string(c.tested);
    EXPECT_EQ(r.out, "kesto: -: " + n + (c.tested == 1 ? " entry: " : " entries: ") + n +
                         " intact, 0 corrected in memory, 0 rebuilt from the record in memory, 0 recovered by "
                         "candidate repair, 0 unrecoverable; 0 bit error(s) corrected\n")
        << c.keep;
  }
  Bytes trailing = bytes;
  trailing.push_back(0);
  fixture::write_file(archive_, trailing);
  const RunResult r = shell("cat a.kesto | \"$K\" -t -");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "kesto: - has trailing bytes after the end marker\n" + note);
}

// Sizes that lie: decoded data that is not exactly data_size bytes is
// damage for -T and -x, whatever the SHA-256 says.
TEST_F(KestoRead, SizeFieldsThatLieAreDamage) {
  const Bytes data = fixture::text_like(12000, 3);
  struct Case {
    const char* what;
    int compression;
    uint64_t data_size;
  };
  const Case cases[] = {{"one more than the member yields", 6, 12001},
                        {"the largest size", 6, UINT64_MAX},
                        {"stored data, a smaller size", 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::Entry e = node("f", data);
    e.compression = c.compression;
    e.data_size = c.data_size;
    write_archive({e});
    RunResult r = kesto({"-T", "a.kesto"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "kesto: f: cannot be recovered\n");
    r = kesto({"-x", "a.kesto", "-C", "out"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "kesto: f: cannot be recovered; not extracted\n");
    EXPECT_FALSE(fixture::file_exists(path("out/f")));
  }
}

// Entries whose data cannot be what their kind says: -T reports them, -x
// keeps their bytes under the name its message gives; status 3 for both.
TEST_F(KestoRead, InconsistentEntriesAreReportedAndTheirBytesKept) {
  struct Case {
    fixture::Entry entry;
    std::string problem;
    std::string kept;  // the file the bytes go to, or empty
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {node("d/", text("nine byte"), 040755), "a directory carrying data", "d.data",
       [](const std::string& out) {
         struct stat st;
         EXPECT_TRUE(lstat((out + "/d").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
       }},
      {node("l", {}, 0120777), "a symbolic link with an empty target", "", {}},
      {node("l", text(std::string("a\0b", 3)), 0120777),
       "a symbolic link whose target holds a NUL byte", "l.data", {}},
      {node("p", text("x"), 010644), "a FIFO carrying data", "p.data",
       [](const std::string& out) {
         struct stat st;
         EXPECT_TRUE(lstat((out + "/p").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
       }},
      {node("c", text("123"), 020644), "a device whose data is not 8 bytes", "c.data", {}},
      {hardlink("h", "nosuch"), "a hard link naming no earlier file", "h.data", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    write_archive({c.entry});
    RunResult r = kesto({"-T", "a.kesto"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "kesto: " + c.entry.name + ": inconsistent entry: " + c.problem + "\n");
    const std::string out = path("out");
    fixture::remove_tree(out);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    r = kesto({"-x", "a.kesto", "-C", "out"});
    EXPECT_EQ(r.status, 3);
    if (c.kept.empty()) {
      EXPECT_EQ(r.err, "kesto: " + c.entry.name + ": inconsistent entry: " + c.problem +
                           "; not extracted\n");
      EXPECT_EQ(fixture::names_with_prefix(out, ""), std::vector<std::string>{});
    } else {
      EXPECT_EQ(r.err, "kesto: " + c.entry.name + ": inconsistent entry: " + c.problem + "; its " +
                           std::to_string(c.entry.data.size()) + " bytes extracted as " + c.kept +
                           "\n");
      EXPECT_EQ(fixture::read_file(out + "/" + c.kept), c.entry.data);
    }
    if (c.check) c.check(out);
  }
}

// Each selector that matches no entry gets one line, and the status is 2.
TEST_F(KestoRead, SelectorsMatchingNothingAreTold) {
  write_archive({node("a", text("alpha")), node("b/", {}, 040755), node("b/c", text("c"))});
  RunResult r = kesto({"-t", "a.kesto", "nosuch", "b", "a/x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: nosuch: Not found in archive\nkesto: a/x: Not found in archive\n");
  EXPECT_NE(r.out.find("  b/c\n"), std::string::npos);
  r = kesto({"-x", "a.kesto", "-C", "out", "b/c", "zz"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: zz: Not found in archive\n");
  EXPECT_EQ(fixture::read_file(path("out/b/c")), text("c"));
  EXPECT_FALSE(fixture::file_exists(path("out/a")));
}

// -t shows each kind's letter as ls -l does, the target of a symbolic link
// and the file a hard link shares its data with, as tar does.
TEST_F(KestoRead, ListingShowsKindsAndLinkTargets) {
  write_archive({node("d/", {}, 040755), node("f", text("file")),
                 node("l", text("../x y"), 0120777), hardlink("h", "f"),
                 node("p", {}, 010640), node("c", device_data(1, 3), 020600),
                 node("b", device_data(8, 0), 060600)});
  const RunResult r = kesto({"-t", "a.kesto"});
  EXPECT_EQ(r.status, 0);
  const char* const want[] = {"drwxr-xr-x", "  d/\n",          "-rw-r--r--", "  f\n",
                              "lrwxrwxrwx", "  l -> ../x y\n", "-rw-r--r--", "  h link to f\n",
                              "prw-r-----", "  p\n",           "crw-------", "  c\n",
                              "brw-------", "  b\n"};
  size_t at = 0;
  for (size_t i = 0; i < std::size(want); i += 2) {
    const size_t line = r.out.find(want[i], at);
    ASSERT_EQ(line, at) << r.out;
    at = r.out.find(want[i + 1], line);
    ASSERT_NE(at, std::string::npos) << want[i + 1] << "\n" << r.out;
    at += std::string(want[i + 1]).size();
  }
  EXPECT_EQ(at, r.out.size());
}

// Links, a FIFO and (as root) devices are made as their entries say, with
// their modes and times; a hard link shares the inode of its target.
TEST_F(KestoRead, LinksAndSpecialFilesAreExtracted) {
  std::vector<fixture::Entry> entries = {
      node("d/", {}, 040755),           node("d/f", text("file"), 0100640),
      node("rel", text("d/f"), 0120777), node("abs", text("/nonexistent/x"), 0120777),
      hardlink("e/h", "d/f"),           node("p", {}, 010620)};
  entries[2].mtime = 1600000000;
  if (geteuid() == 0) entries.push_back(node("null", device_data(1, 3), 020666));
  write_archive(entries);
  const RunResult r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  char target[64] = {};
  ASSERT_GT(readlink(path("out/rel").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "d/f");
  struct stat link, file, hard, fifo;
  ASSERT_EQ(lstat(path("out/rel").c_str(), &link), 0);
  EXPECT_EQ(link.st_mtim.tv_sec, 1600000000);
  ASSERT_GT(readlink(path("out/abs").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/nonexistent/x");
  ASSERT_EQ(lstat(path("out/d/f").c_str(), &file), 0);
  ASSERT_EQ(lstat(path("out/e/h").c_str(), &hard), 0);
  EXPECT_EQ(file.st_ino, hard.st_ino);
  EXPECT_EQ(file.st_nlink, 2u);
  EXPECT_EQ(file.st_mode, 0100640u);
  ASSERT_EQ(lstat(path("out/p").c_str(), &fifo), 0);
  EXPECT_EQ(fifo.st_mode, 010620u);
  if (geteuid() == 0) {
    struct stat dev;
    ASSERT_EQ(lstat(path("out/null").c_str(), &dev), 0);
    EXPECT_TRUE(S_ISCHR(dev.st_mode));
    EXPECT_EQ(dev.st_rdev, makedev(1, 3));
  }
}

// Without root, a device entry is reported and left out with status 2.
TEST_F(KestoRead, DevicesNeedRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  write_archive({node("null", device_data(1, 3), 020666), node("f", text("file"))});
  ASSERT_EQ(chown(path("out").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(archive_.c_str(), 0644), 0);
  const RunResult r = shell(
      "setpriv --reuid=65534 --regid=65534 --clear-groups \"$K\" -x a.kesto -C out");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: null: cannot create the device: Operation not permitted (only root can)\n");
  EXPECT_EQ(fixture::read_file(path("out/f")), text("file"));
  EXPECT_FALSE(fixture::file_exists(path("out/null")));
}

// Crafted archives that try to write through links they create, or to link
// to files outside the extraction: nothing appears outside the target.
TEST_F(KestoRead, LinksNeverLeadOutOfTheTarget) {
  struct Case {
    const char* what;
    std::vector<fixture::Entry> entries;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"a link to an absolute directory, then a file below it",
       {node("a", text(dir_), 0120777), node("a/x", text("escape"))},
       2,
       "kesto: a/x: refusing to extract through the symbolic link a\n"},
      {"a link to ../.., then a file below it",
       {node("a", text("../.."), 0120777), node("a/x", text("escape"))},
       2,
       "kesto: a/x: refusing to extract through the symbolic link a\n"},
      {"a link, then a directory of its name",
       {node("a", text(".."), 0120777), node("a/", {}, 040755), node("a/x", text("escape"))},
       2,
       "kesto: a/: refusing to extract through the symbolic link a\n"
       "kesto: a/x: refusing to extract through the symbolic link a\n"},
      {"a hard link to a file outside",
       {hardlink("h", "../outside")},
       3,
       "kesto: h: inconsistent entry: a hard link naming no earlier file; its 10 bytes extracted "
       "as h.data\n"},
      {"a hard link to a file that comes later",
       {hardlink("h", "f"), node("f", text("file"))},
       3,
       "kesto: h: inconsistent entry: a hard link naming no earlier file; its 1 bytes extracted as "
       "h.data\n"},
      {"a hard link through a link made before",
       {node("f", text("file")), node("l", text(".."), 0120777), hardlink("l/h", "f")},
       2,
       "kesto: l/h: refusing to extract through the symbolic link l\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_archive(c.entries);
    fixture::remove_tree(path("out"));
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    const RunResult r = kesto({"-x", "a.kesto", "-C", "out"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(outside(), std::vector<std::string>{});
    EXPECT_FALSE(fixture::file_exists(path("x")));
  }
}

// A hard link whose target was left out of this extraction (not selected,
// or kept as it was) is refused; status 2.
TEST_F(KestoRead, HardLinkToAFileNotExtractedIsRefused) {
  write_archive({node("f", text("file")), hardlink("h", "f")});
  RunResult r = kesto({"-x", "a.kesto", "-C", "out", "h"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: h: the hard link's target f was not extracted; not extracted\n");
  EXPECT_FALSE(fixture::file_exists(path("out/h")));
  // With -f over an earlier extraction, both names share one inode again.
  r = kesto({"-x", "a.kesto", "-C", "out", "-f"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = kesto({"-x", "a.kesto", "-C", "out", "-f"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat f, h;
  ASSERT_EQ(lstat(path("out/f").c_str(), &f), 0);
  ASSERT_EQ(lstat(path("out/h").c_str(), &h), 0);
  EXPECT_EQ(f.st_ino, h.st_ino);
  EXPECT_EQ(fixture::names_with_prefix(path("out"), ".kesto-tmp-"), std::vector<std::string>{});
}

}  // namespace
