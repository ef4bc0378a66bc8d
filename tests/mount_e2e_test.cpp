// The mount daemon end to end, with real FUSE mounts: the tree and every
// byte read through it, bit errors within and beyond the code's reach, the
// lock against kesto_heal and the detection of the mount from the process
// table, two mounts at once, and the daemon's end by unmount, SIGTERM and
// SIGKILL.  Each test unmounts whatever it mounted.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <set>

#include "archive/recovery.h"
#include "bch/registry.h"
#include "mount_helpers.h"

using fixture::Bytes;
using fixture::text;
using fixture::entry;
using fixture::RunResult;
using mount_test::Daemon;

namespace {

// A BCH code of degree m has codewords of up to 2^m - 1 bits: 1023 bits for m=10, about 512 KiB
// for m=22. Both codes correct 8 bit errors per codeword, so the tests can use one error count
// with either and still cover short and long codewords.
constexpr uint16_t SMALL_CODE = 0x000b;  // m=10, t=8
constexpr uint16_t LARGE_CODE = 0x0050;  // m=22, t=8

// Gives each test a temporary directory of its own, with an empty mount point and the path for an
// archive not yet written. A test writes its archive first, through write(), write_solid() or
// kesto itself, and mounts it afterwards. TearDown only deletes the tree, so the test body must
// have unmounted by then; its Daemon is a local of the body and is destroyed before TearDown runs.
class MountE2E : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    archive_ = dir_ + "/a.kesto";
    point_ = dir_ + "/mnt";
    ASSERT_EQ(mkdir(point_.c_str(), 0755), 0);
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  // Packs the nodes into solid blocks of 256 KiB, compressed at level 6 and protected by the short
  // code. A test that needs to damage a block or wants another level calls solid_archive() itself.
  void write_solid(const std::vector<mount_test::SolidNode>& nodes) {
    fixture::write_file(archive_, fixture::build_archive(mount_test::solid_archive(nodes, 256 << 10, 6, SMALL_CODE).entries).bytes);
  }
  fixture::Built write(const std::vector<fixture::Entry>& entries) {
    fixture::Built b = fixture::build_archive(entries);
    fixture::write_file(archive_, b.bytes);
    return b;
  }
  // Mounts detached with -cache 1, so that entries above 1 MiB are streamed.
  void mount(Daemon* d, std::vector<std::string> extra = {}) {
    // Extra options go in front and the two paths stay last, so a caller passes options only. A
    // test that mounts elsewhere than point_ has to call mount_detached() directly.
    extra.insert(extra.end(), {"-cache", "1", archive_, point_});
    const RunResult r = mount_test::mount_detached(d, extra, point_);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(mount_test::is_mounted(point_));
    ASSERT_GT(d->pid, 0);
  }
  // The archive is passed by its full path, so cwd does not change which file is healed. It only
  // lets a test run the tool from a directory that is not the daemon's.
  RunResult heal(const std::string& cwd = "") {
    fixture::RunOptions o;
    o.cwd = cwd;
    return fixture::run_program({KESTO_HEAL_EXE, archive_}, o);
  }
  // Probes with a non-blocking exclusive flock, which fails while another open of the file holds a
  // shared or an exclusive lock. Closing the descriptor drops the lock again, so the probe leaves
  // nothing behind. An archive that cannot be opened counts as not free.
  bool lock_is_free() {
    const int fd = open(archive_.c_str(), O_RDONLY);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return free;
  }

  std::string dir_, archive_, point_;
};

// Builds the content of a device entry: major, then minor, four bytes each with the lowest byte
// first. le_device(1, 3) gives 01 00 00 00 03 00 00 00, which the mount has to show as makedev(1,
// 3).
Bytes le_device(uint32_t major, uint32_t minor) {
  Bytes b(8);
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<uint8_t>(major >> (8 * i));
    b[4 + i] = static_cast<uint8_t>(minor >> (8 * i));
  }
  return b;
}

TEST_F(MountE2E, EveryFileReadsAsStoredAndTheTreeShowsEveryKind) {
  const Bytes lz_data = fixture::text_like(70000, 3);
  // This member comes from the lzip program and becomes the stored form of entry 3, so reading
  // dir/lz.txt shows that the daemon decodes a stream made by another encoder.
  const Bytes lz_member = fixture::lzip_member(lz_data, 6);
  ASSERT_FALSE(lz_member.empty()) << "the lzip program made no member";
  std::vector<fixture::Entry> entries(12);
  entries[0] = entry("top.txt", fixture::text_like(1000, 1), 6, SMALL_CODE);
  entries[0].mtime = 1600000000;
  // Mode 0700 differs from the 0755 expected of a directory without an entry, so the stat checks
  // below can tell a mode that was stored from one that was filled in.
  entries[1] = entry("dir/", {}, 0, 0, 040700);
  // No entry names dir/sub, so the mount has to supply that directory itself; the test expects it
  // with mode 040755.
  entries[2] = entry("dir/sub/deep.bin", fixture::pseudo_random(5000, 2));
  entries[3] = entry("dir/lz.txt", lz_data, 6, SMALL_CODE);
  entries[3].member = lz_member;
  entries[4] = entry("empty");
  // Above the 1 MiB cache: streamed, stored and compressed.
  entries[5] = entry("big.bin", fixture::pseudo_random(3 << 20, 4), 0, LARGE_CODE);
  // 5242957 bytes, 77 more than 5 MiB, so the file does not end on a page boundary and its last
  // page is only partly filled.
  entries[6] = entry("bigz.txt", fixture::text_like((5 << 20) + 77, 5), 6, LARGE_CODE);
  entries[7] = entry("link", text("top.txt"), 0, 0, 0120777);
  entries[8] = entry("hard", text("dir/lz.txt"));
  // Bit 16 of the extra flags makes the entry a hard link, and its data is then the name of the
  // file it shares. Without the flag, "hard" would be a plain file holding the text "dir/lz.txt".
  entries[8].extra_flags = 1u << 16;
  entries[9] = entry("fifo", {}, 0, 0, 010640);
  entries[10] = entry("null", le_device(1, 3), 0, SMALL_CODE, 020600);
  // The recovery record is never shown.
  entries[11] = entry(RECOVERY_ENTRY_NAME, fixture::pseudo_random(4096, 7), 0, 0, RECOVERY_ENTRY_MODE);
  entries[11].passthrough = true;
  write(entries);
  // The skip comes after the archive is built and written, so a host without FUSE still runs that
  // part.
  SKIP_WITHOUT_FUSE();
  Daemon d;
  mount(&d);

  const mount_test::MountLine line = mount_test::mount_line(point_);
  // The mount table lists a FUSE file system as "fuse." and its subtype, so this fixes the subtype
  // as well as the archive path shown as the source.
  EXPECT_EQ(line.type, "fuse.kesto_mount");
  EXPECT_EQ(line.source, archive_);

  // Only regular files with content of their own are listed; the other entries are checked one
  // kind at a time below. Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of
  // bytes.
  for (const size_t i : {0, 2, 3, 4, 5, 6})
    EXPECT_TRUE(fixture::read_file(point_ + "/" + entries[i].name) == entries[i].data)
        << entries[i].name;
  EXPECT_TRUE(fixture::read_file(point_ + "/hard") == lz_data);

  struct stat st;
  ASSERT_EQ(stat((point_ + "/top.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 0100644u);
  EXPECT_EQ(st.st_size, 1000);
  EXPECT_EQ(st.st_mtime, 1600000000);
  ASSERT_EQ(stat((point_ + "/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 040700u);
  ASSERT_EQ(stat((point_ + "/dir/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 040755u) << "a parent the archive does not list";

  struct stat a, b;
  ASSERT_EQ(stat((point_ + "/hard").c_str(), &a), 0);
  ASSERT_EQ(stat((point_ + "/dir/lz.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);

  char target[64] = {};
  // readlink() writes no terminating zero. The zeroed buffer and the size one short of it leave
  // one in place for EXPECT_STREQ. 7 is the length of "top.txt".
  ASSERT_EQ(readlink((point_ + "/link").c_str(), target, sizeof target - 1), 7);
  EXPECT_STREQ(target, "top.txt");
  EXPECT_TRUE(fixture::read_file(point_ + "/link") == entries[0].data);
  ASSERT_EQ(lstat((point_ + "/fifo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 010640u);
  ASSERT_EQ(lstat((point_ + "/null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));

  std::set<std::string> names;
  DIR* dir = opendir(point_.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) names.insert(e->d_name);
  closedir(dir);
  // Names go into a set because readdir promises no order. The comparison is exact, so a visible
  // recovery record would fail it, as would a nested name such as lz.txt appearing at the top.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "top.txt", "dir", "empty", "big.bin",
                                          "bigz.txt", "link", "hard", "fifo", "null"}));

  // No xattrs: the mount answers as a file system without them.
  char value[16];
  // ENODATA would only say that this one attribute is missing, while ENOTSUP says that there are
  // none to ask for. The solid archives further down do carry attributes, and there reading works
  // and changing them gives EROFS.
  EXPECT_LT(getxattr((point_ + "/top.txt").c_str(), "user.a", value, sizeof value), 0);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_LT(listxattr((point_ + "/top.txt").c_str(), value, sizeof value), 0);
  EXPECT_EQ(errno, ENOTSUP);

  // Read-only, whatever is asked.
  EXPECT_LT(open((point_ + "/top.txt").c_str(), O_WRONLY), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_NE(mkdir((point_ + "/new").c_str(), 0755), 0);
  EXPECT_EQ(d.unmount(), 0);
}

// An archive that kesto made of a tree on disk: the mount and the tree are
// the same for diff, links included, and hard links share one inode.
TEST_F(MountE2E, ArchiveMadeByKestoShowsTheSourceTree) {
  const std::string src = dir_ + "/src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/d").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((src + "/d/e").c_str(), 0755), 0);
  fixture::write_file(src + "/a.txt", fixture::text_like(20000, 1));
  fixture::write_file(src + "/d/e/big.bin", fixture::pseudo_random(3 << 20, 2));
  fixture::write_file(src + "/d/empty", {});
  ASSERT_EQ(link((src + "/a.txt").c_str(), (src + "/d/hard").c_str()), 0);
  ASSERT_EQ(symlink("../a.txt", (src + "/d/sym").c_str()), 0);
  // kesto runs inside the source with "." as operand, so the stored names are relative to the tree
  // and line up with those under the mount point. The archive lies beside src, not in it, and so
  // cannot end up storing itself.
  fixture::RunOptions in_src;
  in_src.cwd = src;
  const RunResult c = fixture::run_program({KESTO_EXE, "-c", archive_, "."}, in_src);
  ASSERT_EQ(c.status, 0) << c.err;
  SKIP_WITHOUT_FUSE();
  Daemon d;
  mount(&d);
  // With --no-dereference diff compares the targets of symbolic links instead of following them.
  // It does not look at modes or inodes, which is why stat checks follow.
  const RunResult diff = fixture::run_program({"diff", "-r", "--no-dereference", src, point_});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  struct stat a, b;
  ASSERT_EQ(stat((point_ + "/a.txt").c_str(), &a), 0);
  ASSERT_EQ(stat((point_ + "/d/hard").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  ASSERT_EQ(stat((point_ + "/d").c_str(), &a), 0);
  EXPECT_EQ(a.st_mode, 040750u);
  EXPECT_EQ(d.unmount(), 0);
}

// Archives that kesto -c made of a tree with owners, nanosecond times and
// xattrs, in solid blocks and one entry per file: through the mount the
// tree equals the source for diff, and stat and getfattr show on the mount
// what they show on the source.
class MountLayouts : public MountE2E, public testing::WithParamInterface<const char*> {};

TEST_P(MountLayouts, KestoArchiveShowsTheSourceTreeWithItsMetadata) {
  const std::string layout = GetParam();
  const std::string src = dir_ + "/src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/d").c_str(), 0750), 0);
  fixture::write_file(src + "/d/small.txt", fixture::text_like(3000, 1));
  fixture::write_file(src + "/d/other.bin", fixture::pseudo_random(20000, 2));
  // 204813 bytes, which is three 64 KiB blocks and 8205 bytes more, so in the solid layout the
  // file cannot fit in one block and has to be put together from several.
  fixture::write_file(src + "/big.bin", fixture::text_like((200 << 10) + 13, 3));  // over 64 KiB blocks
  fixture::write_file(src + "/empty", {});
  ASSERT_EQ(link((src + "/d/small.txt").c_str(), (src + "/hard").c_str()), 0);
  ASSERT_EQ(symlink("d/small.txt", (src + "/sym").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);
  const std::string small = src + "/d/small.txt";
  // Only root may give a file to another owner or make a device node. Other users run the same
  // test without these two, and /null joins the list of nodes only for root.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(small.c_str(), 1234, 5678), 0);
    ASSERT_EQ(mknod((src + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  }
  ASSERT_EQ(setxattr(small.c_str(), "user.note", "kept", 4, 0), 0) << "no user xattrs in the test directory";
  // An attribute with an empty value must still be listed by name; getfattr on /d compares it
  // below.
  ASSERT_EQ(setxattr((src + "/d").c_str(), "user.dir", "", 0, 0), 0);
  // Times are set after all nodes exist, because creating a file in /d changes the mtime of /d.
  // /hard needs no call of its own: it shares the inode of /d/small.txt.
  const struct timespec times[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
  for (const char* p : {"/d/small.txt", "/big.bin", "/d"})
    ASSERT_EQ(utimensat(AT_FDCWD, (src + p).c_str(), times, 0), 0) << p;
  // Without AT_SYMLINK_NOFOLLOW the call would follow the link and set the time of d/small.txt,
  // leaving the link's own time untested.
  ASSERT_EQ(utimensat(AT_FDCWD, (src + "/sym").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  fixture::RunOptions in_src;
  in_src.cwd = src;
  const std::vector<std::string> how =
      layout == "Solid" ? std::vector<std::string>{"-B", "64KiB"} : std::vector<std::string>{"--no-solid"};
  std::vector<std::string> argv = {KESTO_EXE, "-c", archive_};
  argv.insert(argv.end(), how.begin(), how.end());
  argv.push_back(".");
  const RunResult c = fixture::run_program(argv, in_src);
  ASSERT_EQ(c.status, 0) << c.err;
  SKIP_WITHOUT_FUSE();
  Daemon d;
  mount(&d);
  // diff cannot compare FIFOs and devices: lstat checks them below.
  const RunResult diff =
      fixture::run_program({"diff", "-r", "--no-dereference", "-x", "fifo", "-x", "null", src, point_});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  std::vector<std::string> nodes = {"/d/small.txt", "/big.bin", "/d", "/sym", "/hard", "/fifo", "/empty"};
  if (root) nodes.push_back("/null");
  for (const std::string& p : nodes) {
    struct stat a, b;
    ASSERT_EQ(lstat((src + p).c_str(), &a), 0) << p;
    ASSERT_EQ(lstat((point_ + p).c_str(), &b), 0) << p;
    EXPECT_EQ(b.st_mode, a.st_mode) << p;
    EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec) << p;
    EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec) << p;
    // Root sees the stored owners. For another user the mount is expected to show every node as
    // owned by that user and group, so the source's values are not the reference then.
    EXPECT_EQ(b.st_uid, root ? a.st_uid : getuid()) << p;
    EXPECT_EQ(b.st_gid, root ? a.st_gid : getgid()) << p;
    EXPECT_EQ(b.st_rdev, a.st_rdev) << p;
  }
  for (const char* p : {"/d/small.txt", "/d", "/big.bin"}) {
    const RunResult want = fixture::run_program({"getfattr", "-h", "-d", "-m", "-", src + p});
    const RunResult got = fixture::run_program({"getfattr", "-h", "-d", "-m", "-", point_ + p});
    // Drops the "# file:" line, which names the source in one output and the mount in the other.
    // When getfattr prints nothing, find() returns npos; min() turns that into the size, so
    // substr() gives an empty string instead of throwing.
    auto body = [](const std::string& out) { return out.substr(std::min(out.size(), out.find('\n'))); };
    EXPECT_EQ(body(got.out), body(want.out)) << p;
  }
  EXPECT_EQ(d.unmount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MountLayouts, testing::Values("Solid", "OneEntryPerFile"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// One entry of each size class with bit errors within t in every codeword,
// and one of each beyond reach in its first codeword.
TEST_F(MountE2E, BitErrorsWithinReachAreCorrectedAndBeyondReachGiveEio) {
  const std::vector<fixture::Entry> entries = {
      entry("small_ok", fixture::text_like(200000, 1), 6, SMALL_CODE),
      entry("small_bad", fixture::text_like(50000, 2), 6, SMALL_CODE),
      entry("big_ok", fixture::pseudo_random(3 << 20, 3), 0, LARGE_CODE),
      entry("big_bad", fixture::text_like(3 << 20, 4), 6, LARGE_CODE),
  };
  fixture::Built built = fixture::build_archive(entries);
  // Entries 0 and 2 get 8 errors in each codeword, the most that can be corrected; t of the short
  // code serves for both because the long one has the same. The loop then flips 6 * 8 = 48 bits in
  // entries 1 and 3, at offsets 1, 4, 7 up to 142. The offsets all differ, so no flip undoes
  // another.
  const int t = bch_poly_by_id(SMALL_CODE)->t;
  fixture::flip_per_codeword(built.bytes, built.entries[0], t);
  fixture::flip_per_codeword(built.bytes, built.entries[2], t);
  for (const int e : {1, 3})
    for (int bit = 0; bit < 6 * t; ++bit) fixture::flip_bit(built.bytes, built.entries[e], 3 * bit + 1, bit % 8);
  fixture::write_file(archive_, built.bytes);
  SKIP_WITHOUT_FUSE();

  Daemon d;
  // Runs the daemon in the foreground so that its messages land in the log file, which is read
  // after the unmount, when no more can follow.
  ASSERT_TRUE(mount_test::mount_foreground(&d, {"-cache", "1", archive_, point_}, point_, "",
                                           dir_ + "/log"));
  EXPECT_TRUE(fixture::read_file(point_ + "/small_ok") == entries[0].data);
  EXPECT_TRUE(fixture::read_file(point_ + "/big_ok") == entries[2].data);
  for (const char* bad : {"small_bad", "big_bad"}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int fd = open((point_ + "/" + bad).c_str(), O_RDONLY);
      char byte;
      // The loss may show at open or at the first read, and the test accepts either; a failed open
      // short-circuits the read. errno is copied before close(), which could overwrite it.
      const bool failed = fd < 0 || read(fd, &byte, 1) < 0;
      const int error = errno;
      if (fd >= 0) close(fd);
      EXPECT_TRUE(failed) << bad;
      EXPECT_EQ(error, EIO) << bad;
    }
  }
  EXPECT_EQ(d.unmount(), 0);
  // One line per entry that cannot be recovered, however often it was read.
  const std::string log = d.log();
  EXPECT_NE(log.find("kesto_mount: " + archive_ + ": small_bad cannot be recovered"), std::string::npos) << log;
  EXPECT_NE(log.find("kesto_mount: " + archive_ + ": big_bad cannot be recovered"), std::string::npos) << log;
  // Each file was tried twice, which makes four failures but two lines. The exact count also
  // catches a stray message of another kind.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// The heal tool finds the daemon through the process table, whatever the
// daemon's working directory and the form of its arguments, and heals once
// the mount is gone.
struct HealCase {
  bool foreground;
  // The daemon then starts in dir_ with "a.kesto" and "./mnt/" as arguments, while the expected
  // refusal still names the full paths, without the "./" and the final slash.
  bool relative;
  bool fusermount;  // unmount with fusermount3 -u, else umount
};
class MountHeal : public MountE2E, public testing::WithParamInterface<HealCase> {};

TEST_P(MountHeal, HealIsRefusedNamingTheMountPointAndHealsAfterTheUnmount) {
  const HealCase c = GetParam();
  fixture::Built built = fixture::build_archive(
      {entry("f", fixture::text_like(30000, 9), 6, SMALL_CODE)});
  // One flipped bit per codeword is well within reach, so the heal that follows the unmount has
  // something to correct and can succeed.
  fixture::flip_per_codeword(built.bytes, built.entries[0], 1);
  fixture::write_file(archive_, built.bytes);
  SKIP_WITHOUT_FUSE();
  // The heal tool runs from here, where "a.kesto" and "./mnt/" lead nowhere. Relative arguments of
  // the daemon can thus be resolved only against the daemon's own working directory.
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);

  Daemon d;
  const std::vector<std::string> args = c.relative ? std::vector<std::string>{"a.kesto", "./mnt/"}
                                                   : std::vector<std::string>{archive_, point_};
  if (c.foreground) {
    ASSERT_TRUE(mount_test::mount_foreground(&d, args, point_, dir_, dir_ + "/log"));
  } else {
    const RunResult r = mount_test::mount_detached(&d, args, point_, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult r = heal(elsewhere);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto_heal: " + archive_ + " is mounted on " + point_ +
                       "; unmount it before healing (healing under a live mount would corrupt the "
                       "daemon's in-memory index)\n");

  const RunResult u = c.fusermount ? fixture::run_program({"fusermount3", "-u", point_})
                                   : fixture::run_program({"umount", point_});
  EXPECT_EQ(u.status, 0) << u.err;
  // Reaping comes before the lock check: umount may return while the daemon is still shutting
  // down, and its lock is certain to be gone only once the process has ended.
  EXPECT_EQ(d.reap(), 0) << "the daemon ends with its mount";
  EXPECT_TRUE(lock_is_free());
  r = heal(elsewhere);
  EXPECT_EQ(r.status, 0) << r.err;
  fixture::RawArchive raw;
  ASSERT_TRUE(fixture::parse_archive(fixture::read_file(archive_), &raw));
  ASSERT_EQ(raw.entries.size(), 1u);
}

// Four of the eight combinations, picked so that any two of the flags still meet in all four ways.
// {false, true, true} runs as DetachedRelativeFusermount.
INSTANTIATE_TEST_SUITE_P(Cases, MountHeal,
                         testing::Values(HealCase{false, false, false}, HealCase{false, true, true},
                                         HealCase{true, true, false}, HealCase{true, false, true}),
                         [](const testing::TestParamInfo<HealCase>& i) {
                           return std::string(i.param.foreground ? "Foreground" : "Detached") +
                                  (i.param.relative ? "Relative" : "Absolute") +
                                  (i.param.fusermount ? "Fusermount" : "Umount");
                         });

TEST_F(MountE2E, TwoMountsOfOneArchiveServeTogether) {
  const Bytes data = fixture::text_like(100000, 5);
  write({entry("f", data, 6, SMALL_CODE)});
  SKIP_WITHOUT_FUSE();
  const std::string second = dir_ + "/mnt2";
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  Daemon one, two;
  mount(&one);
  // Called directly because mount() is tied to point_. It succeeds beside the first mount, so the
  // daemons' locks must be shared ones; an exclusive lock would turn the second away.
  const RunResult r = mount_test::mount_detached(&two, {archive_, second}, second);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fixture::read_file(point_ + "/f") == data);
  EXPECT_TRUE(fixture::read_file(second + "/f") == data);
  // Both mounts are live here, so the heal must refuse. Once the first is gone, the second has to
  // go on serving and keep the archive locked by itself.
  EXPECT_EQ(heal().status, 2);
  EXPECT_EQ(one.unmount(), 0);
  EXPECT_TRUE(fixture::read_file(second + "/f") == data);
  EXPECT_FALSE(lock_is_free()) << "the second mount still holds its lock";
  EXPECT_EQ(two.unmount(), 0);
  EXPECT_TRUE(lock_is_free());
}

// Killed with SIGKILL the daemon leaves the archive as it was and the lock
// free; SIGTERM ends it cleanly, with the mount gone.
TEST_F(MountE2E, KilledDaemonLeavesTheArchiveUntouchedAndTheLockFree) {
  const Bytes data = fixture::pseudo_random(2 << 20, 6);
  write({entry("f", data, 6, LARGE_CODE)});
  const Bytes before = fixture::read_file(archive_);
  SKIP_WITHOUT_FUSE();
  for (const int sig : {SIGKILL, SIGTERM}) {
    Daemon d;
    mount(&d);
    EXPECT_TRUE(fixture::read_file(point_ + "/f") == data);
    EXPECT_FALSE(lock_is_free());
    ASSERT_EQ(kill(d.pid, sig), 0);
    // A process killed by a signal is reported as 128 plus its number, 137 for SIGKILL. On SIGTERM
    // the daemon must unmount and end with 0.
    EXPECT_EQ(d.reap(), sig == SIGKILL ? 128 + SIGKILL : 0);
    EXPECT_TRUE(lock_is_free());
    EXPECT_TRUE(fixture::read_file(archive_) == before);
    // After SIGKILL nobody is left to unmount, so the mount point stays in the table with no
    // daemon behind it. stop() has to clear it before the next round mounts on the same directory.
    EXPECT_EQ(mount_test::is_mounted(point_), sig == SIGKILL) << "signal " << sig;
    d.stop();  // the dead mount, detached lazily
    EXPECT_FALSE(mount_test::is_mounted(point_));
  }
}

// What the command line refuses, and the failures before and at mounting.
struct CliCase {
  std::string label;
  // "@x" also stands for a path, that of not.kesto, a file that is no archive. Placeholders are
  // needed because the cases are built before SetUp has made the directory.
  std::vector<std::string> args;  // ARCHIVE and MOUNTPOINT as "@a" and "@m"
  int status;
  std::string message;
};
class MountCli : public MountE2E, public testing::WithParamInterface<CliCase> {};

TEST_P(MountCli, RefusesWithStatusAndMessage) {
  const CliCase& c = GetParam();
  write({entry("f", text("x"))});
  fixture::write_file(dir_ + "/not.kesto", text("not an archive at all"));
  std::vector<std::string> argv = {KESTO_MOUNT_DAEMON};
  for (const std::string& a : c.args)
    argv.push_back(a == "@a" ? archive_ : a == "@m" ? point_ : a == "@x" ? dir_ + "/not.kesto" : a);
  // Cases ending with 1 or 3 must be refused whether or not FUSE is there, so they run on every
  // host. Those ending with 2 are skipped without it.
  if (c.status == 2 || c.status == 0) SKIP_WITHOUT_FUSE();
  mount_test::adopt_daemons();
  const RunResult r = fixture::run_program(argv);
  EXPECT_EQ(r.status, c.status) << r.err;
  // Only a part of the message is compared, as some messages hold paths that differ from run to
  // run.
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_FALSE(mount_test::is_mounted(point_));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountCli,
    testing::Values(CliCase{"Ecc", {"-e", "2", "@a", "@m"}, 1, "-e (a writable mount) is not supported"},
                    CliCase{"Poly", {"poly=3", "@a", "@m"}, 1, "poly= (a writable mount) is not supported"},
                    CliCase{"Rw", {"-o", "noatime,rw", "@a", "@m"}, 1, "-o rw is refused"},
                    CliCase{"OneArgument", {"@a"}, 1, "usage: kesto_mount"},
                    CliCase{"Cache", {"-cache", "lots", "@a", "@m"}, 1, "invalid cache size"},
                    CliCase{"Unknown", {"-x", "@a", "@m"}, 1, "unknown option '-x'"},
                    CliCase{"FuseOption", {"-o", "no_such_option", "@a", "@m"}, 1, "the FUSE options were refused"},
                    CliCase{"NotAnArchive", {"@x", "@m"}, 3, "not.kesto"},
                    CliCase{"NoMountPoint", {"@a", "/nonexistent/mount/point"}, 2, "cannot mount"},
                    CliCase{"NoArchive", {"/nonexistent.kesto", "@m"}, 2, "cannot open /nonexistent.kesto"}),
    [](const testing::TestParamInfo<CliCase>& i) { return i.param.label; });

// The ACL user::rw- user:1234:r-- group::r-- mask::r-- other::r-- in the
// kernel's binary form, as getfattr -e hex shows it on a file of ext4.
const char ACL_HEX[] =
    "0200000001000600ffffffff02000400d204000004000400ffffffff10000400ffffffff20000400ffffffff";

// Turns each pair of digits into one byte, so "0200" becomes 02 00. A single digit left at the end
// is ignored, and std::stoi throws on a pair that does not start with a hex digit.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A solid archive through the kernel: every kind of node, random reads of a
// file over several blocks against its source, and the records' owners,
// nanoseconds and xattrs (an ACL among them) as stat, getfattr and getfacl
// see them.  Attributes cannot be set or removed.
TEST_F(MountE2E, SolidArchiveServesEveryKindWithItsMetadata) {
  // The indices used below depend on the order in which every_kind() lists its nodes: 0 is d/, 1
  // is d/a.txt, 6 is big.bin and 8 is the link. A node inserted before them would shift the
  // changes and checks to the wrong files.
  std::vector<mount_test::SolidNode> nodes = mount_test::every_kind();
  CatalogRecord& a = nodes[1].record;  // d/a.txt
  a.uid = 1234;
  a.gid = 5678;
  a.mtime_nsec = 123456789;
  // The length is given for user.bin because its value starts with a zero byte, at which a plain
  // string literal would end. getfattr must return it as 0x00ff.
  a.xattrs = {{"system.posix_acl_access", from_hex(ACL_HEX)}, {"user.a", "1"}, {"user.bin", std::string("\0\xff", 2)}};
  nodes[0].record.uid = 42;  // d/
  nodes[0].record.mtime_nsec = 5;
  nodes[0].record.xattrs = {{"user.dir", "x"}};
  nodes[8].record.uid = 7;  // link
  nodes[8].record.mtime_nsec = 999999999;
  write_solid(nodes);
  SKIP_WITHOUT_FUSE();
  Daemon d;
  mount(&d);

  for (const mount_test::SolidNode& n : nodes) {
    // Masks out the permission bits and keeps regular files. A hard link has such a mode too, but
    // its content is that of the file it shares, nodes[2], so it is compared with that.
    if ((n.record.mode & 0170000) == 0100000) {
      EXPECT_TRUE(fixture::read_file(point_ + "/" + n.record.name) == (n.record.hardlink ? nodes[2].data : n.data))
          << n.record.name;
    }
  }
  const Bytes& big = nodes[6].data;
  const int fd = open((point_ + "/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The fixed seed gives the same 40 offsets on each run, so a failure can be repeated.
  fixture::Rng rng{77};
  for (int i = 0; i < 40; ++i) {
    const uint64_t offset = rng.below(big.size());
    char buf[4096];
    const ssize_t got = pread(fd, buf, sizeof buf, static_cast<off_t>(offset));
    // A read near the end returns only what is left: 100 bytes when the offset is 100 before the
    // end, otherwise the full 4096.
    ASSERT_EQ(got, static_cast<ssize_t>(std::min<uint64_t>(sizeof buf, big.size() - offset))) << offset;
    EXPECT_TRUE(std::equal(buf, buf + got, big.begin() + static_cast<std::ptrdiff_t>(offset))) << offset;
  }
  close(fd);

  const bool root = geteuid() == 0;
  struct stat st;
  ASSERT_EQ(stat((point_ + "/d/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, root ? 1234u : getuid());
  EXPECT_EQ(st.st_gid, root ? 5678u : getgid());
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  ASSERT_EQ(stat((point_ + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 040750u);
  EXPECT_EQ(st.st_uid, root ? 42u : getuid());
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  ASSERT_EQ(lstat((point_ + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_mtim.tv_nsec, 999999999);
  ASSERT_EQ(lstat((point_ + "/null").c_str(), &st), 0);
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  char target[64] = {};
  ASSERT_EQ(readlink((point_ + "/link").c_str(), target, sizeof target - 1), 7);
  EXPECT_STREQ(target, "d/a.txt");

  const std::string file = point_ + "/d/a.txt";
  // Hex output makes the binary values comparable as text, and --absolute-names keeps the leading
  // slash of the path in the "# file:" line.
  RunResult r = fixture::run_program({"getfattr", "-h", "-e", "hex", "-d", "-m", "-", "--absolute-names", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "# file: " + file + "\nsystem.posix_acl_access=0x" + ACL_HEX + "\nuser.a=0x31\nuser.bin=0x00ff\n\n");
  r = fixture::run_program({"getfattr", "-h", "-d", "--absolute-names", point_ + "/d"});
  EXPECT_EQ(r.out, "# file: " + point_ + "/d\nuser.dir=\"x\"\n\n");
  // -n prints user 1234 as a number even if the host has a name for it, and -p keeps the leading
  // slash.
  r = fixture::run_program({"getfacl", "-n", "-p", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::r--\n"), std::string::npos) << r.out;
  r = fixture::run_program({"getfattr", "-h", "-d", "-m", "-", "--absolute-names", point_ + "/after.txt"});
  EXPECT_EQ(r.out, "") << "a file without xattrs";

  EXPECT_NE(setxattr(file.c_str(), "user.new", "v", 1, 0), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_NE(removexattr(file.c_str(), "user.a"), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(d.unmount(), 0);
}

// More xattrs than the daemon holds (16 MiB): 18 files of about 1 MiB of
// attributes each, every file in its own catalog.  getfattr sees each file's
// attributes as its record holds them, in archive order and again from the
// first, whose catalog the store has dropped by then and reads again.
TEST_F(MountE2E, XattrsBeyondWhatTheDaemonHoldsAreAllServed) {
  std::vector<mount_test::SolidNode> nodes;
  for (int i = 0; i < 18; ++i) {
    // Each file gets 15 values of 65520 bytes, 982800 in all, and 18 files make 17690400, more
    // than the 16777216 of 16 MiB. The letter a value repeats depends on both file and attribute,
    // so values served for the wrong file or name would not match.
    nodes.push_back(mount_test::solid_node("f" + std::to_string(i), 0100644, fixture::text_like(300 << 10, 90 + i)));
    for (int k = 0; k < 15; ++k)
      nodes.back().record.xattrs.push_back(
          {"user.k" + std::string(1, static_cast<char>('a' + k)), std::string(65536 - 16, static_cast<char>('a' + (i + k) % 26))});
  }
  // Built here rather than through write_solid() because this archive uses level 1 instead of 6.
  fixture::write_file(archive_, fixture::build_archive(mount_test::solid_archive(nodes, 256 << 10, 1, SMALL_CODE).entries).bytes);
  SKIP_WITHOUT_FUSE();
  Daemon d;
  mount(&d);
  auto expect_attrs = [&](const mount_test::SolidNode& n) {
    const std::string path = point_ + "/" + n.record.name;
    const RunResult r = fixture::run_program({"getfattr", "-h", "-d", "-m", "-", "--absolute-names", path});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = "# file: " + path + "\n";
    // The values consist of letters only, so getfattr prints them in quotes without escapes and
    // the expected text can be put together directly.
    for (const CatalogXattr& x : n.record.xattrs) want += x.name + "=\"" + x.value + "\"\n";
    // A mismatch reports only the two sizes, since printing the texts would put about 2 MB in the
    // test log.
    EXPECT_TRUE(r.out == want + "\n") << n.record.name << ": " << r.out.size() << " bytes, " << want.size() + 1
                                      << " expected";
  };
  for (const mount_test::SolidNode& n : nodes) expect_attrs(n);
  expect_attrs(nodes[0]);
  expect_attrs(nodes[17]);
  EXPECT_TRUE(fixture::read_file(point_ + "/f3") == nodes[3].data);
  EXPECT_EQ(d.unmount(), 0);
}

// A block beyond the code's reach: every file in it gives EIO and one log
// line, however often it is read; the files of other blocks read as stored.
TEST_F(MountE2E, LostBlockGivesEioAndOneLineForEachOfItsFiles) {
  const std::vector<mount_test::SolidNode> nodes = mount_test::every_kind();
  mount_test::SolidLayout layout = mount_test::solid_archive(nodes, 256 << 10, 6, SMALL_CODE);
  // Block numbers are not entry numbers: layout.blocks gives the index of the entry that holds a
  // block, and the flips go to that entry.
  fixture::Built built = fixture::build_archive(layout.entries);
  // 4 * 8 = 32 flips land at offsets 1, 4, 7 up to 94, all within the first codeword of at most
  // 1023 bits and four times what it can correct.
  const int t = bch_poly_by_id(SMALL_CODE)->t;
  for (const size_t block : {0, 4})  // d/* and the third piece of big.bin
    for (int bit = 0; bit < 4 * t; ++bit)
      fixture::flip_bit(built.bytes, built.entries[layout.blocks[block]], 3 * bit + 1, bit % 8);
  fixture::write_file(archive_, built.bytes);
  SKIP_WITHOUT_FUSE();
  Daemon d;
  ASSERT_TRUE(mount_test::mount_foreground(&d, {archive_, point_}, point_, "", dir_ + "/log"));
  for (int attempt = 0; attempt < 2; ++attempt)
    for (const char* lost : {"d/a.txt", "d/b.bin", "d/c.txt", "hard"}) {
      const int fd = open((point_ + "/" + lost).c_str(), O_RDONLY);
      // Here open itself has to fail, unlike for big.bin below, which opens normally and fails
      // only for reads in its lost piece.
      EXPECT_LT(fd, 0) << lost;
      EXPECT_EQ(errno, EIO) << lost;
      if (fd >= 0) close(fd);
    }
  for (const size_t i : {5, 7}) EXPECT_TRUE(fixture::read_file(point_ + "/" + nodes[i].record.name) == nodes[i].data);
  const int fd = open((point_ + "/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[4096];
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 4096) << "the first piece is intact";
  // Offset 528384 lies in the third piece, 524288..786432. Offset 0 before it and 819200 after it
  // fall in pieces that were not touched, so the loss must stay within its 256 KiB.
  EXPECT_LT(pread(fd, buf, sizeof buf, (512 << 10) + 4096), 0);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(pread(fd, buf, sizeof buf, 800 << 10), 4096) << "the fourth piece is intact";
  close(fd);
  EXPECT_EQ(d.unmount(), 0);
  const std::string log = d.log();
  const std::string head = "kesto_mount: " + archive_ + ": ";
  for (const char* lost : {"d/a.txt", "d/b.bin", "d/c.txt"})
    EXPECT_NE(log.find(head + lost + " cannot be recovered; reads of it fail with EIO\n"), std::string::npos) << log;
  EXPECT_NE(log.find(head + "big.bin: bytes 524288..786432 cannot be recovered; reads of them fail with EIO\n"),
            std::string::npos) << log;
  // Three files of the first block and one range of big.bin make four lines. The failed opens of
  // "hard" add none, since it is another name for a file already reported.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

TEST_F(MountE2E, ArchiveLockedByAHealIsNotMounted) {
  write({entry("f", text("x"))});
  SKIP_WITHOUT_FUSE();
  // The test itself plays the part of the heal by holding the exclusive lock. It closes the
  // descriptor only after the daemon has answered, because closing it releases the lock.
  const int fd = open(archive_.c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  Daemon d;
  const RunResult r = mount_test::mount_detached(&d, {archive_, point_}, point_);
  close(fd);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto_mount: " + archive_ + " is locked by another process (a heal in progress?); not mounted\n");
  EXPECT_FALSE(mount_test::is_mounted(point_));
}

}  // namespace
