// kesto -c through the real executable: how operands become names (absolute
// paths, "..", empty and overlapping operands, -C), which entry each file
// type becomes, the same archive and messages for every thread count, and
// bounded memory for a file far larger than the address space allows.
// Archives are read back with the fixture's own reader.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/stored.h"

namespace {

using fixture::Bytes;
using fixture::text;
using fixture::RunResult;

constexpr uint32_t HARDLINK_FLAG = 1u << 16;

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t mode_of(const fixture::RawEntry& e) { return le32(e.header.data() + 62); }

class KestoCreate : public testing::Test {
 protected:
  void SetUp() override { dir_ = fixture::make_temp_dir(); }
  void TearDown() override { fixture::remove_tree(dir_); }

  RunResult kesto(std::vector<std::string> args, const std::string& cwd = "") {
    return fixture::run_in(cwd.empty() ? dir_ : cwd, KESTO_EXE, std::move(args));
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void file(const std::string& rel, const Bytes& data) { fixture::write_file_with_dirs(path(rel), data); }
  // The entries of the archive, without the catalogs and the recovery record
  // that -c adds: in an archive of one entry per file, the files' entries.
  fixture::RawArchive parsed(const std::string& rel = "a.kesto") {
    fixture::RawArchive raw;
    raw.entries = fixture::file_entries(fixture::read_file(path(rel)));
    return raw;
  }
  // The names of the files stored, in either layout.
  std::vector<std::string> names(const std::string& rel = "a.kesto") {
    return fixture::stored_names(fixture::read_file(path(rel)));
  }

  std::string dir_;
};

// Operands and the names they give: overlaps are stored once with one notice
// per repeated operand, absolute paths lose their leading slashes with one
// notice per run, "" names no file, ".." is refused, -C moves the start.
TEST_F(KestoCreate, OperandsBecomeNames) {
  file("t/a", text("a"));
  file("t/b/c", text("c"));
  const std::string abs = path("t");  // absolute, below the temporary directory
  const std::string abs_name = abs.substr(1);
  const std::string skipped = "kesto: a.kesto: 1 path(s) skipped; the archive holds everything else\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<std::string> names;  // when the archive is made
  };
  const Case cases[] = {
      {{"t"}, 0, "", {"t/", "t/a", "t/b/", "t/b/c"}},
      {{"t", "t/a"}, 0, "kesto: t/a: already stored, not added again\n", {"t/", "t/a", "t/b/", "t/b/c"}},
      {{"t", "t"}, 0, "kesto: t: already stored, not added again\n", {"t/", "t/a", "t/b/", "t/b/c"}},
      {{"t/a", "./t/a", "t//a"}, 0,
       "kesto: t/a: already stored, not added again\nkesto: t/a: already stored, not added again\n",
       {"t/a"}},
      {{"t/b", "t"}, 0, "kesto: t/b: already stored, not added again\n", {"t/b/", "t/b/c", "t/", "t/a"}},
      {{"t/b/c", "t"}, 0, "kesto: t/b/c: already stored, not added again\n",
       {"t/b/c", "t/", "t/a", "t/b/"}},
      {{"-C", "t", ".", "b"}, 0, "kesto: b: already stored, not added again\n", {"a", "b/", "b/c"}},
      {{"-C", "t", "b/c", "a"}, 0, "", {"b/c", "a"}},
      {{abs + "/a", "//" + abs.substr(1) + "/b"}, 0, "kesto: removing leading '/' from member names\n",
       {abs_name + "/a", abs_name + "/b/", abs_name + "/b/c"}},
      {{"", "t/a"}, 2, "kesto: : cannot read: No such file or directory; skipped\n" + skipped, {"t/a"}},
      {{"t/missing"}, 2, "kesto: t/missing: cannot read: No such file or directory; skipped\n" + skipped, {}},
      {{"../x"}, 1, "kesto: ../x: only paths without '..' components can be stored\n", {}},
      {{"t/a", "t/b/../a"}, 1, "kesto: t/b/../a: only paths without '..' components can be stored\n", {}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path("a.kesto"));
    std::vector<std::string> args{"-c", "a.kesto"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = kesto(args);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.out, "") << what;
    if (c.status == 1) {
      EXPECT_FALSE(fixture::file_exists(path("a.kesto"))) << what;
    } else {
      EXPECT_EQ(names(), c.names) << what;
    }
  }
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
}

// Every file type becomes its entry kind: links hold their target and are
// never followed, a second name of an inode is a hard link to the first,
// FIFOs and devices carry their type (devices their numbers), sockets are
// skipped with a warning.
TEST_F(KestoCreate, FileTypesBecomeEntryKinds) {
  file("k/d1/file", text("shared data"));
  file("k/d0/outside", text("target of an absolute link"));
  ASSERT_EQ(std::filesystem::create_directory(path("k/d2")), true);
  ASSERT_EQ(link(path("k/d1/file").c_str(), path("k/d2/second").c_str()), 0);
  ASSERT_EQ(link(path("k/d1/file").c_str(), path("k/third").c_str()), 0);
  ASSERT_EQ(symlink("d1/file", path("k/rel").c_str()), 0);
  ASSERT_EQ(symlink(path("k/d0/outside").c_str(), path("k/abs").c_str()), 0);
  ASSERT_EQ(symlink("no/such/target", path("k/dangling").c_str()), 0);
  ASSERT_EQ(symlink("d1", path("k/dirlink").c_str()), 0);
  ASSERT_EQ(mkfifo(path("k/fifo").c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod(path("k/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  }
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = path("k/sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(sock);

  // Stored as they are, so that the stored bytes are the data.
  const RunResult r = kesto({"-c", "a.kesto", "--no-solid", "-e", "0", "-0", "k"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: k/sock: socket, not stored; skipped\n"
                   "kesto: a.kesto: 1 path(s) skipped; the archive holds everything else\n");
  struct Want {
    std::string name;
    uint32_t type;
    bool hardlink;
    Bytes data;
  };
  std::vector<Want> want{
      {"k/", S_IFDIR, false, {}},
      {"k/abs", S_IFLNK, false, text(path("k/d0/outside"))},
      {"k/d0/", S_IFDIR, false, {}},
      {"k/d0/outside", S_IFREG, false, text("target of an absolute link")},
      {"k/d1/", S_IFDIR, false, {}},
      {"k/d1/file", S_IFREG, false, text("shared data")},
      {"k/d2/", S_IFDIR, false, {}},
      {"k/d2/second", S_IFREG, true, text("k/d1/file")},
      {"k/dangling", S_IFLNK, false, text("no/such/target")},
      {"k/dirlink", S_IFLNK, false, text("d1")},
      {"k/fifo", S_IFIFO, false, {}},
  };
  if (root) want.push_back({"k/null", S_IFCHR, false, {1, 0, 0, 0, 3, 0, 0, 0}});
  want.push_back({"k/rel", S_IFLNK, false, text("d1/file")});
  want.push_back({"k/third", S_IFREG, true, text("k/d1/file")});

  const fixture::RawArchive raw = parsed();
  ASSERT_EQ(raw.entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const fixture::RawEntry& e = raw.entries[i];
    EXPECT_EQ(e.name, want[i].name);
    EXPECT_EQ(mode_of(e) & S_IFMT, want[i].type) << e.name;
    EXPECT_EQ((e.flags & HARDLINK_FLAG) != 0, want[i].hardlink) << e.name;
    EXPECT_EQ(e.data_size, want[i].data.size()) << e.name;
    EXPECT_EQ(e.stored, want[i].data) << e.name;
  }
  // With compression and a BCH layer the new kinds test intact.
  RunResult t = kesto({"-c", "b.kesto", "k"});
  EXPECT_EQ(t.status, 2);
  t = kesto({"-T", "b.kesto"});
  EXPECT_EQ(t.status, 0) << t.err;
  // The first name of an inode that the archive meets holds the data.
  t = kesto({"-c", "c.kesto", "--no-solid", "-e", "0", "-0", "k/d2/second", "k/d1/file"});
  EXPECT_EQ(t.status, 0) << t.err;
  const fixture::RawArchive pair = parsed("c.kesto");
  ASSERT_EQ(pair.entries.size(), 2u);
  EXPECT_EQ(pair.entries[0].flags & HARDLINK_FLAG, 0u);
  EXPECT_EQ(pair.entries[0].stored, text("shared data"));
  EXPECT_NE(pair.entries[1].flags & HARDLINK_FLAG, 0u);
  EXPECT_EQ(pair.entries[1].stored, text("k/d2/second"));
}

// The archive, the messages and the status are the same for every thread
// count: many small files, one whose member is not shorter than its data
// (rewound and stored as it is), one larger than a job's buffer (streamed),
// links, a FIFO, a skipped socket and an overlapping operand.
TEST_F(KestoCreate, ThreadsGiveTheSameArchiveAndMessages) {
  for (int i = 0; i < 240; ++i)
    file("p/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
         fixture::text_like(static_cast<size_t>(i * 37 % 5000), static_cast<uint32_t>(i)));
  file("p/random.bin", fixture::pseudo_random(200000, 4));    // stored as it is, among small files
  file("p/random2.bin", fixture::pseudo_random(400000, 7));   // the same, in a job of its own
  file("p/words.txt", fixture::text_like(300000, 5));
  file("big.bin", fixture::pseudo_random(9u << 20, 6));  // more than one job buffer
  ASSERT_EQ(symlink("words.txt", path("p/link").c_str()), 0);
  ASSERT_EQ(link(path("p/words.txt").c_str(), path("p/d3/same").c_str()), 0);
  ASSERT_EQ(mkfifo(path("p/fifo").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = path("p/d5/sock");
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(sock);

  const std::string notices = "kesto: p/d5/sock: socket, not stored; skipped\n"
                              "kesto: p/d2: already stored, not added again\n"
                              "kesto: a.kesto: 1 path(s) skipped; the archive holds everything else\n";
  // Both layouts; the solid one with blocks smaller than several files.
  const size_t files = 1 + 7 + 240 + 6;
  const std::pair<std::vector<std::string>, size_t> runs[] = {
      {{"--no-solid", "-1", "p", "p/d2"}, files},
      {{"--no-solid", "-0", "p", "p/d2", "big.bin"}, files + 1},
      {{"-B", "64KiB", "-1", "p", "p/d2", "big.bin"}, files + 1},
      {{"p", "p/d2", "big.bin"}, files + 1}};
  for (const auto& [run, count] : runs) {
    Bytes first;
    for (const char* threads : {"1", "2", "8"}) {
      std::vector<std::string> args{"-c", "a.kesto", "-j", threads};
      args.insert(args.end(), run.begin(), run.end());
      const RunResult r = kesto(args);
      const std::string what = testing::PrintToString(args);
      EXPECT_EQ(r.status, 2) << what;
      EXPECT_EQ(r.err, notices) << what;
      EXPECT_EQ(r.out, "") << what;
      const Bytes bytes = fixture::read_file(path("a.kesto"));
      if (first.empty()) {
        first = bytes;
        EXPECT_EQ(names().size(), count) << what;
        const RunResult t = kesto({"-T", "a.kesto"});
        EXPECT_EQ(t.status, 0) << t.err;
      } else {
        EXPECT_TRUE(bytes == first) << what << " gives another archive";
      }
    }
  }
}

// A 1 GiB file stored, and a 96 MiB one compressed at the default level,
// are archived in an address space of 256 MiB one entry per file: holding
// the data whole, or the data and its blob, would need more.  In the solid
// layout the pieces in flight are held to the budget of two threads (256 MiB
// and 64 MiB per thread); glibc reserves 64 MiB of address space for each
// thread's arena, which is no memory, so those runs keep to one arena.  The
// files are sparse, so no real GiB is read; -T proves each solid file's
// SHA-256.
TEST_F(KestoCreate, HugeFileInSmallAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with a sanitizer's shadow memory";
#else
  struct Case {
    const char* label;
    const char* options;
    uint64_t size;
    const char* listed;
    const char* limit;
  };
  const Case cases[] = {
      {"one entry per file, stored", "--no-solid -0", uint64_t{1} << 30, "1.0 GiB", "ulimit -v 262144"},
      {"one entry per file, level 6", "--no-solid -6", uint64_t{96} << 20, "96.0 MiB", "ulimit -v 262144"},
      {"solid, stored", "-0", uint64_t{512} << 20, "512.0 MiB", "ulimit -v 393216 && export MALLOC_ARENA_MAX=1"},
      {"solid, level 6", "-6", uint64_t{96} << 20, "96.0 MiB", "ulimit -v 393216 && export MALLOC_ARENA_MAX=1"},
  };
  for (const Case& c : cases) {
    {
      const int fd = open(path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
      ASSERT_EQ(pwrite(fd, "tail", 4, static_cast<off_t>(c.size - 4)), 4);
      close(fd);
    }
    fixture::RunOptions options;
    options.cwd = dir_;
    const RunResult r = fixture::run_program(
        {"sh", "-c", std::string(c.limit) + " && exec \"$0\" -c a.kesto -j 2 " + c.options + " big", KESTO_EXE},
        options);
    EXPECT_EQ(r.status, 0) << c.label << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.label;
    RunResult t = kesto({"-t", "a.kesto"});
    EXPECT_NE(t.out.find(c.listed), std::string::npos) << c.label << ": " << t.out;
    if (c.options[0] != '-' || c.options[1] != '-') {
      t = kesto({"-T", "a.kesto"});
      EXPECT_EQ(t.status, 0) << c.label << ": " << t.err;
    }
    struct stat st;
    ASSERT_EQ(stat(path("a.kesto").c_str(), &st), 0);
    if (c.options[std::strlen(c.options) - 1] == '0') {
      EXPECT_GT(static_cast<uint64_t>(st.st_size), c.size) << c.label;
    } else {
      EXPECT_LT(static_cast<uint64_t>(st.st_size), c.size / 100) << c.label;
    }
  }
#endif
}

// A tree of every kind goes through -c and -x and comes back as it was:
// relative, absolute and dangling links with their targets, hard links
// across directories sharing one inode, a FIFO and (as root) devices, each
// with its type, permission bits and time.
TEST_F(KestoCreate, EveryKindRoundTrips) {
  file("r/file", text("data shared by three names"));
  file("r/d1/sub/deep", text("deep"));
  file("elsewhere", text("outside the tree"));
  ASSERT_EQ(std::filesystem::create_directory(path("r/d2")), true);
  ASSERT_EQ(link(path("r/file").c_str(), path("r/d1/h1").c_str()), 0);
  ASSERT_EQ(link(path("r/file").c_str(), path("r/d2/h2").c_str()), 0);
  ASSERT_EQ(symlink("d1/sub/deep", path("r/rel").c_str()), 0);
  ASSERT_EQ(symlink(path("elsewhere").c_str(), path("r/abs").c_str()), 0);
  ASSERT_EQ(symlink("../nowhere", path("r/d2/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(path("r/fifo").c_str(), 0620), 0);
  std::vector<std::string> nodes{"r", "r/file", "r/d1", "r/d1/sub", "r/d1/sub/deep", "r/d1/h1",
                                 "r/d2", "r/d2/h2", "r/rel", "r/abs", "r/d2/dangling", "r/fifo"};
  if (geteuid() == 0) {
    ASSERT_EQ(mknod(path("r/null").c_str(), S_IFCHR | 0640, makedev(1, 3)), 0);
    nodes.push_back("r/null");
    if (mknod(path("r/loop").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0) nodes.push_back("r/loop");
  }
  ASSERT_EQ(chmod(path("r/file").c_str(), 0751), 0);
  ASSERT_EQ(chmod(path("r/d1").c_str(), 0711), 0);
  // Distinct times, deepest first so that a directory's own time is kept.
  for (size_t i = nodes.size(); i-- > 0;) {
    const struct timespec times[2] = {{1500000000 + static_cast<time_t>(i) * 1000, 0},
                                      {1500000000 + static_cast<time_t>(i) * 1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(nodes[i]).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << nodes[i];
  }

  RunResult r = kesto({"-c", "a.kesto", "r"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(std::filesystem::create_directory(path("out")), true);
  r = kesto({"-x", "a.kesto", "-C", "out"});
  ASSERT_EQ(r.status, 0) << r.err;

  for (const std::string& n : nodes) {
    struct stat a, b;
    ASSERT_EQ(lstat(path(n).c_str(), &a), 0) << n;
    ASSERT_EQ(lstat(path("out/" + n).c_str(), &b), 0) << n;
    EXPECT_EQ(b.st_mode, a.st_mode) << n;
    EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec) << n;
    EXPECT_EQ(b.st_nlink, a.st_nlink) << n;
    if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(fixture::read_file(path("out/" + n)), fixture::read_file(path(n))) << n;
    }
    if (S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode)) {
      EXPECT_EQ(b.st_rdev, a.st_rdev) << n;
    }
    if (S_ISLNK(a.st_mode)) {
      char ta[256] = {}, tb[256] = {};
      ASSERT_GT(readlink(path(n).c_str(), ta, sizeof ta - 1), 0) << n;
      ASSERT_GT(readlink(path("out/" + n).c_str(), tb, sizeof tb - 1), 0) << n;
      EXPECT_STREQ(tb, ta) << n;
    }
  }
  struct stat f, h1, h2;
  ASSERT_EQ(lstat(path("out/r/file").c_str(), &f), 0);
  ASSERT_EQ(lstat(path("out/r/d1/h1").c_str(), &h1), 0);
  ASSERT_EQ(lstat(path("out/r/d2/h2").c_str(), &h2), 0);
  EXPECT_EQ(h1.st_ino, f.st_ino);
  EXPECT_EQ(h2.st_ino, f.st_ino);
  EXPECT_EQ(f.st_nlink, 3u);
}

// Many directories of one file each, with few descriptors and many
// threads: the nodes in flight keep their directories open only within the
// descriptor budget, so nothing fails for want of descriptors.
TEST_F(KestoCreate, ThreadsWithFewDescriptorsAndManyDirectories) {
  for (int i = 0; i < 300; ++i) file("many/d" + std::to_string(i) + "/f", text(std::to_string(i)));
  fixture::RunOptions options;
  options.cwd = dir_;
  const RunResult r = fixture::run_program(
      {"sh", "-c", "ulimit -n 100 && exec \"$0\" -c a.kesto -j 8 many", KESTO_EXE}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names().size(), 1u + 2u * 300u);
}

// A write that fails while a large entry streams to the archive ends the
// run with the reason; no archive and no temporary file are left.
TEST_F(KestoCreate, WriteFailureWhileStreaming) {
  file("big.bin", fixture::pseudo_random(9u << 20, 8));
  fixture::RunOptions options;
  options.cwd = dir_;
  options.file_size_limit = 1 << 20;
  options.ignore_sigxfsz = true;
  const RunResult r =
      fixture::run_program({KESTO_EXE, "-c", "a.kesto", "-0", "-e", "0", "big.bin"}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: cannot write a.kesto: File too large\n");
  EXPECT_FALSE(fixture::file_exists(path("a.kesto")));
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
}

// A hard link is stored only when the file it names was: the first name of
// an unreadable file is skipped, and so is the later name, with its reason,
// so the archive never holds a link to a file it lacks.
TEST_F(KestoCreate, ThreadsSkipAHardLinkToAFileNotStored) {
  file("h/a", text("unreadable"));
  file("h/c", text("readable"));
  ASSERT_EQ(link(path("h/a").c_str(), path("h/b").c_str()), 0);
  ASSERT_EQ(chmod(path("h/a").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  // Root reads every file; the run drops to nobody for the unreadable one.
  std::vector<std::string> argv{KESTO_EXE, "-c", "a.kesto", "-j", "4", "h"};
  if (geteuid() == 0)
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  fixture::RunOptions options;
  options.cwd = dir_;
  const RunResult r = fixture::run_program(argv, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: h/a: cannot read: Permission denied; skipped\n"
                   "kesto: h/b: hard link to h/a, which was not stored; skipped\n"
                   "kesto: a.kesto: 2 path(s) skipped; the archive holds everything else\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"h/", "h/c"}));
}

// A chain of `levels` directories named "d" below root, with a file "f"
// every 1,000 levels, made relative to each directory: its paths outgrow
// PATH_MAX.
void make_chain(const std::string& root, int levels) {
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < levels; ++i) {
    if (i % 1000 == 0) {
      const int f = openat(dir, "f", O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(f, 0);
      const std::string data = "level " + std::to_string(i) + "\n";
      ASSERT_EQ(write(f, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      close(f);
    }
    ASSERT_EQ(mkdirat(dir, "d", 0755), 0);
    const int next = openat(dir, "d", O_RDONLY | O_DIRECTORY);
    close(dir);
    ASSERT_GE(next, 0);
    dir = next;
  }
  close(dir);
}

// Trees deeper than the machine stack could walk by recursion, with far
// fewer descriptors than levels: -c stores every directory and file that
// GNU tar stores, -T finds every entry intact, and -x gives back a tree
// that GNU tar archives to the same bytes as the original.
class KestoDeepTree : public KestoCreate, public testing::WithParamInterface<int> {};

TEST_P(KestoDeepTree, StoredAndExtractedAsGnuTarSeesIt) {
  const int levels = GetParam();
  make_chain(path("deep"), levels);
  fixture::RunOptions options;
  options.cwd = dir_;
  auto limited = [&](const std::string& command) {
    return fixture::run_program({"sh", "-c", "ulimit -n 64 && exec \"$0\" " + command, KESTO_EXE},
                                options);
  };
  const RunResult created = limited("-c a.kesto -j 4 deep");
  ASSERT_EQ(created.status, 0) << created.err.substr(0, 500);
  EXPECT_EQ(created.err, "");
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
  // GNU tar with its children in name order walks as -c does.
  const RunResult tar =
      fixture::run_program({"sh", "-c", "tar --sort=name -cf - deep | tar -tf -"}, options);
  ASSERT_EQ(tar.status, 0) << tar.err;
  const std::vector<std::string> stored = names();
  EXPECT_EQ(stored.size(), static_cast<size_t>(levels + 1 + (levels + 999) / 1000));
  EXPECT_TRUE(stored == fixture::lines(tar.out));

  const RunResult tested = limited("-T a.kesto");
  EXPECT_EQ(tested.status, 0) << tested.err.substr(0, 500);

  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  const RunResult extracted = limited("-x a.kesto -C out");
  EXPECT_EQ(extracted.status, 0) << extracted.err.substr(0, 500);
  EXPECT_EQ(extracted.err.substr(0, 500), "");
  const std::string archive_tree = "tar --sort=name --format=gnu -cf - deep | sha256sum";
  const RunResult original = fixture::run_program({"sh", "-c", archive_tree}, options);
  fixture::RunOptions in_out = options;
  in_out.cwd = path("out");
  const RunResult restored = fixture::run_program({"sh", "-c", archive_tree}, in_out);
  ASSERT_EQ(original.status, 0) << original.err;
  EXPECT_EQ(restored.out, original.out) << restored.err;
}

INSTANTIATE_TEST_SUITE_P(Levels, KestoDeepTree, testing::Values(2000, 10000),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

// A run ended by a signal, an interruption or a crash alike, takes its
// temporary archive with it, and the signal still ends the process.
class KestoCreateSignal : public KestoCreate, public testing::WithParamInterface<int> {};

TEST_P(KestoCreateSignal, RemovesTheTemporaryArchive) {
  // Incompressible data at the slowest level on one thread: the run lasts
  // seconds, long after the signal.
  file("big.bin", fixture::pseudo_random(8u << 20, 3));
  fixture::RunOptions options;
  options.cwd = dir_;
  fixture::Background child =
      fixture::start_background({KESTO_EXE, "-c", "a.kesto", "-9", "-j", "1", "big.bin"}, options);
  ASSERT_GT(child.pid, 0);
  for (int i = 0; i < 1000 && fixture::names_with_prefix(dir_, ".kesto-tmp-").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fixture::names_with_prefix(dir_, ".kesto-tmp-").size(), 1u);
  EXPECT_EQ(fixture::stop_background(child, GetParam()), GetParam());
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
  EXPECT_FALSE(fixture::file_exists(path("a.kesto")));
}

INSTANTIATE_TEST_SUITE_P(Signals, KestoCreateSignal, testing::Values(SIGTERM, SIGINT, SIGHUP, SIGSEGV),
                         fixture::signal_name);

}  // namespace
