// Live-mount detection: the daemon command-line grammar and the matching rules
// over a fake process table and mount table, then once against a real
// running stand-in daemon over the real process table.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/mount.h"

using namespace std::string_literals;

namespace {

// Takes over a heap string that the code under test handed out: copies it, frees it and returns
// the copy, so the caller's pointer is dangling afterwards. A null pointer becomes "<null>", which
// makes a comparison fail with a readable value where building a std::string from null would be
// undefined.
std::string take(char* text) {
  std::string s = text != nullptr ? text : "<null>";
  std::free(text);
  return s;
}

// getcwd with a null buffer allocates the result itself, so it is freed here. The path it gives
// has symbolic links resolved; a failure gives an empty string.
std::string physical_cwd() {
  char* here = getcwd(nullptr, 0);
  std::string s = here != nullptr ? here : "";
  std::free(here);
  return s;
}

// The bytes may hold NULs: inserting a std::string writes its full length, and binary mode leaves
// them as they are. ASSERT_TRUE returns only from this helper, so a test goes on after a failed
// write, though marked as failed.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A temporary directory with a fake process table "proc" and a working
// directory "work" for the tool; the detection is pointed at them.
class FakeProc : public testing::Test {
 protected:
  // The old directory is saved before anything else because the fixture moves the whole test
  // process into "work", and TearDown has to bring it back.
  void SetUp() override {
    old_cwd_ = physical_cwd();
    // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
    // buffer. TempDir() already ends with a separator.
    std::string dir = testing::TempDir() + "kesto_mount_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    root_ = dir;
    proc_ = root_ + "/proc";
    ASSERT_EQ(mkdir(proc_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/work").c_str(), 0700), 0);
    ASSERT_EQ(chdir((root_ + "/work").c_str()), 0);
    // Asked for only after the chdir. If the temporary directory is reached through a symbolic
    // link, this differs from root_ + "/work", and the tests of relative paths expect the resolved
    // form.
    work_ = physical_cwd();
    mount_set_proc_root(proc_.c_str());
  }
  void TearDown() override {
    // Both overrides outlast the fixture object, so they are withdrawn here; MountLive needs the
    // real process table even when it runs in the same process.
    mount_set_proc_root(nullptr);
    mount_set_mounts_file(nullptr);
    // Leaves the tree before it is deleted; otherwise later tests would start in a directory that
    // no longer exists.
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    std::filesystem::remove_all(root_);
  }
  // A process entry: its raw cmdline bytes and, unless empty, a cwd link.
  void add(const std::string& pid, const std::string& cmdline, const std::string& cwd) {
    // mkdir fails if the pid was already added, so a test must give each process its own name.
    const std::string dir = proc_ + "/" + pid;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    write_file(dir + "/cmdline", cmdline);
    if (!cwd.empty()) {
      // A symbolic link may point at nothing, so daemons can claim to run in /srv or /home/u
      // without those directories existing on the test machine.
      ASSERT_EQ(symlink(cwd.c_str(), (dir + "/cwd").c_str()), 0);
    }
  }
  // Looks up the archive and checks the status. The mount point is read only when 1 (found) is
  // expected; callers expecting 0 get "<null>" and ignore it. If 1 was expected but nothing was
  // found, "<null>" fails the caller's comparison as well.
  std::string archive_mount(const std::string& archive, int expected) {
    char* mount = nullptr;
    EXPECT_EQ(find_archive_mount(archive.c_str(), &mount), expected) << archive;
    return take(expected == 1 ? mount : nullptr);
  }
  std::string old_cwd_, root_, proc_, work_;
};

// The s suffix keeps the NULs inside the literals, which a plain const char* would cut at the
// first one. Literals such as "\0" "64" are split because "\064" would be read as one octal
// escape.
TEST_F(FakeProc, ReadDaemonCmdlineGrammar) {
  // Sized to the 65535-byte limit. "kesto_mount" and its NUL take 12 bytes, the argument 65521 and
  // its NUL 1, so "b" is byte 65535 and is still seen, without its NUL. One more 'a' moves "b" to
  // byte 65536 and the mount point is lost.
  const std::string long_arg(65521, 'a');
  const struct {
    std::string cmdline;
    int result;
    const char* archive;
    const char* mount;
  } cases[] = {
      {"kesto_mount\0-o\0allow_other\0-cache\0" "64\0poly=0x3a\0data.kesto\0/mnt/data\0"s, 0,
       "data.kesto", "/mnt/data"},
      {"/usr/local/bin/kesto_mount\0a.kesto\0m\0"s, 0, "a.kesto", "m"},
      {"kesto_mount\0a\0b"s, 0, "a", "b"},  // last argument without its NUL
      {"kesto_mount\0-f\0a\0-e\0" "3\0b\0extra\0"s, 0, "a", "b"},
      {"kesto_mount\0-e\0a\0b\0c\0"s, 0, "b", "c"},  // -e takes a as its value
      {"kesto_mount\0-o=x\0a\0b\0"s, 0, "a", "b"},   // only exact -o takes a value
      {"kesto_mount\0-\0a\0b\0"s, 0, "a", "b"},
      {"kesto_mount\0"s + long_arg + "\0b\0"s, 0, long_arg.c_str(), "b"},
      {"kesto_mount\0a"s + long_arg + "\0b\0"s, -1, nullptr, nullptr},  // b lies past 65535 bytes
      {"kesto_mount\0only.kesto\0"s, -1, nullptr, nullptr},
      {"kesto_mount\0a\0-o\0b\0"s, -1, nullptr, nullptr},
      {"kesto_mount\0a\0poly=1\0"s, -1, nullptr, nullptr},
      {"kesto_mount\0\0a\0b\0"s, -1, nullptr, nullptr},  // the empty argument ends the list
      {"kesto_mount\0"s, -1, nullptr, nullptr},
      {"kesto_mount2\0a\0b\0"s, -1, nullptr, nullptr},
      {"xkesto_mount\0a\0b\0"s, -1, nullptr, nullptr},
      {"/bin/kesto_mount/\0a\0b\0"s, -1, nullptr, nullptr},
      {"kesto_mount.sh\0a\0b\0"s, -1, nullptr, nullptr},
      {""s, -1, nullptr, nullptr},  // a kernel thread
  };
  int pid = 100;
  for (const auto& c : cases) {
    const std::string id = std::to_string(pid++);
    SCOPED_TRACE(id + ": " + c.cmdline.substr(0, 60));
    add(id, c.cmdline, "/srv");
    char *archive = nullptr, *mount = nullptr, *cwd = nullptr;
    ASSERT_EQ(read_daemon_cmdline(id.c_str(), &archive, &mount, &cwd), c.result);
    // For a refused command line only the status is checked; the expected strings in the table are
    // null there.
    if (c.result != 0) continue;
    EXPECT_EQ(take(archive), c.archive);
    EXPECT_EQ(take(mount), c.mount);
    EXPECT_EQ(take(cwd), "/srv");
  }
}

// A missing cwd link does not make the read fail: the directory comes back as an empty string, not
// as null, which take() would show as "<null>". Only the absent process 8 gives -1.
TEST_F(FakeProc, ReadDaemonWithoutCwdLinkOrProcess) {
  add("7", "kesto_mount\0a\0b\0"s, "");
  char *archive = nullptr, *mount = nullptr, *cwd = nullptr;
  ASSERT_EQ(read_daemon_cmdline("7", &archive, &mount, &cwd), 0);
  EXPECT_EQ(take(archive), "a");
  EXPECT_EQ(take(mount), "b");
  EXPECT_EQ(take(cwd), "");
  EXPECT_EQ(read_daemon_cmdline("8", &archive, &mount, &cwd), -1);
}

// Joining is purely textual: ".." stays in the result, as in "rel/../a". An absolute path ignores
// the base, an empty base adds no slash, and a base ending in a slash does not get a second one.
TEST(MountPaths, JoinPath) {
  const struct {
    const char *path, *base, *joined;
  } cases[] = {
      {"a.kesto", "/srv", "/srv/a.kesto"}, {"a.kesto", "/srv/", "/srv/a.kesto"},
      {"a.kesto", "/", "/a.kesto"},        {"/abs", "/srv", "/abs"},
      {"a.kesto", "", "a.kesto"},          {"../a", "rel", "rel/../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(take(join_path(c.path, c.base)), c.joined);
}

// Mount tables write blanks and backslashes inside a field as a backslash and three octal digits.
// "\777" is 511, which leaves 255 (0xff) in one byte. Anything that is not a full escape stays as
// it stands.
TEST(MountPaths, UnescapeMountField) {
  const struct {
    std::string field;
    std::string text;
  } cases[] = {
      {"/mnt/with\\040space", "/mnt/with space"},
      {"a\\011b\\012c", "a\tb\nc"},
      {"back\\134slash", "back\\slash"},
      {"\\777", "\xff"},     // modulo 256
      {"\\08x", "\\08x"},    // 8 is not an octal digit
      {"\\04", "\\04"},      // too short
      {"end\\", "end\\"},
      {"\\\\040", "\\ "},    // the first backslash is not followed by digits
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char* out = unescape_mount_field(c.field.data(), c.field.size());
    EXPECT_EQ(take(out), c.text) << c.field;
  }
  // The digits must lie inside the field: only "\04" of "\040" is given here.
  EXPECT_EQ(take(unescape_mount_field("x\\040", 4)), "x\\04");
}

// Each side is made absolute and normalised before comparing: "mnt/../other" of a daemon in
// /home/u becomes /home/u/other. The ".bak" lookup shows that the whole path has to match, not
// just its beginning.
TEST_F(FakeProc, FindArchiveMountOfDaemon) {
  add("100", "kesto_mount\0-o\0allow_other\0-cache\0" "64\0poly=0x3a\0data.kesto\0/mnt/data\0"s, "/srv");
  add("101", "/usr/local/bin/kesto_mount\0/srv/other.kesto\0mnt/../other\0"s, "/home/u");
  EXPECT_EQ(archive_mount("/srv/data.kesto", 1), "/mnt/data");
  EXPECT_EQ(archive_mount("/srv//./x/../data.kesto", 1), "/mnt/data");
  EXPECT_EQ(archive_mount("/srv/other.kesto", 1), "/home/u/other");
  archive_mount("/srv/none.kesto", 0);
  archive_mount("/srv/data.kesto.bak", 0);
}

// Every entry here would lead to /a.kesto if its one defect were overlooked: a name that is not
// all digits, another program's name, or a missing mount point.
TEST_F(FakeProc, OnlyNumericEntriesAreProcesses) {
  for (const char* name : {"self", "12a", "x1"}) add(name, "kesto_mount\0/a.kesto\0/m\0"s, "/");
  add("55", "kesto_mount2\0/a.kesto\0/m\0"s, "/");
  add("56", "kesto_mount\0/a.kesto\0"s, "/");
  archive_mount("/a.kesto", 0);
}

// An unreadable table is -1 for find_archive_mount, distinct from 0 for "no daemon serves it".
// find_mount_archive has no such distinction and also returns -1 when nothing matches.
TEST_F(FakeProc, MissingProcessTable) {
  mount_set_proc_root((root_ + "/nothing").c_str());
  char* out = nullptr;
  EXPECT_EQ(find_archive_mount("/a.kesto", &out), -1);
  EXPECT_EQ(find_mount_archive("/m", &out), -1);
}

TEST_F(FakeProc, RelativePathsOfToolAndDaemon) {
  // The tool names the archive relative to its own directory, the daemon by
  // its absolute path.
  add("10", ("kesto_mount\0"s + work_ + "/x.kesto\0/mnt/x\0"s), "/elsewhere");
  EXPECT_EQ(archive_mount("x.kesto", 1), "/mnt/x");
  EXPECT_EQ(archive_mount("./sub/../x.kesto", 1), "/mnt/x");
}

TEST_F(FakeProc, FallsBackToOwnWorkingDirectory) {
  // Unreadable daemon directory: the daemon's relative arguments are taken
  // from the tool's own directory.
  add("20", "kesto_mount\0rel.kesto\0mp\0"s, "");
  EXPECT_EQ(archive_mount(work_ + "/rel.kesto", 1), work_ + "/mp");
  // A readable daemon directory that does not lead to the archive: the
  // second attempt against the tool's directory still matches.
  add("21", "kesto_mount\0second.kesto\0mp2\0"s, "/srv");
  // The mount point is resolved against the same directory that made the archive match, so one
  // daemon gives work_ + "/mp2" here and "/srv/mp2" in the next lookup.
  EXPECT_EQ(archive_mount(work_ + "/second.kesto", 1), work_ + "/mp2");
  EXPECT_EQ(archive_mount("/srv/second.kesto", 1), "/srv/mp2");
}

// Directory order is up to the file system, so the test reads it first and derives the expected
// winner from it. No entry may be added between this scan and the lookup, since that could change
// the order.
TEST_F(FakeProc, FirstDaemonInDirectoryOrderWins) {
  add("300", "kesto_mount\0/srv/a.kesto\0/mnt/three\0"s, "/");
  add("4000", "kesto_mount\0/srv/a.kesto\0/mnt/four\0"s, "/");
  add("51", "kesto_mount\0/srv/a.kesto\0/mnt/five\0"s, "/");
  std::string first;
  DIR* dir = opendir(proc_.c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') {
      first = e->d_name;
      break;
    }
  closedir(dir);
  const std::string expected = first == "300" ? "/mnt/three" : first == "4000" ? "/mnt/four" : "/mnt/five";
  EXPECT_EQ(archive_mount("/srv/a.kesto", 1), expected);
}

// The reverse lookup, with success reported as 0 where find_archive_mount reports 1. For the
// daemon in /srv/sub, "../b.kesto" becomes /srv/b.kesto and "rel/mp" becomes /srv/sub/rel/mp.
// Neither a parent of a mount point nor an archive path counts as a mount point.
TEST_F(FakeProc, FindMountArchive) {
  add("100", "kesto_mount\0-cache\0" "8\0data.kesto\0/mnt/data\0"s, "/srv");
  add("101", "kesto_mount\0../b.kesto\0rel/mp\0"s, "/srv/sub");
  char* archive = nullptr;
  ASSERT_EQ(find_mount_archive("/mnt/data", &archive), 0);
  EXPECT_EQ(take(archive), "/srv/data.kesto");
  ASSERT_EQ(find_mount_archive("/mnt/./data/", &archive), 0);
  EXPECT_EQ(take(archive), "/srv/data.kesto");
  ASSERT_EQ(find_mount_archive("/srv/sub/rel/mp", &archive), 0);
  EXPECT_EQ(take(archive), "/srv/b.kesto");
  EXPECT_EQ(find_mount_archive("/mnt", &archive), -1);
  EXPECT_EQ(find_mount_archive("/srv/data.kesto", &archive), -1);
}

// Resolving needs both tables: the mount table tells which mount point holds the path, the process
// table which archive is served there. /mnt/orphan lacks the daemon and /mnt/ab has the wrong file
// system type, so both fail.
TEST_F(FakeProc, ResolveMountedPath) {
  const std::string long_point = "/mnt/" + std::string(300, 'L');
  add("1", "kesto_mount\0/srv/a.kesto\0/mnt/a\0"s, "/");
  add("2", "kesto_mount\0/srv/deep.kesto\0/mnt/a/deep\0"s, "/");
  add("3", "kesto_mount\0/srv/space.kesto\0/mnt/with space\0"s, "/");
  add("4", "kesto_mount\0/srv/long.kesto\0"s + long_point + "\0"s, "/");
  add("5", "kesto_mount\0/srv/last.kesto\0/mnt/last\0"s, "/");
  add("6", "kesto_mount\0/srv/esc.kesto\0/mnt/esc\0"s, "/");
  add("7", "kesto_mount\0/srv/ab.kesto\0/mnt/ab\0"s, "/");  // served, but not mounted by a daemon
  const std::string table =
      "proc /proc proc rw,nosuid 0 0\n"
      "kesto_mount /mnt/a fuse.kesto_mount rw,nosuid,nodev 0 0\n"
      "tmpfs /mnt/ab tmpfs rw 0 0\n"
      "kesto_mount /mnt/a/deep fuse.kesto_mount rw 0 0\n"
      "kesto_mount /mnt/with\\040space fuse.kesto_mount rw 0 0\n"
      "a line with\n"
      "kesto_mount /mnt/orphan fuse.kesto_mount rw 0 0\n"
      "kesto_mount " + long_point + " fuse.kesto_mount rw 0 0\n"
      "kesto_mount /mnt/esc fuse.kesto\\137mount rw 0 0\n"
      "kesto_mount /mnt/fuse fuse.kesto_mount2 rw 0 0\n"
      "kesto_mount /mnt/last fuse.kesto_mount rw 0 0";
  // The table also covers parsing: a line with too few fields does not stop the scan, the last
  // line has no newline, and "\137" is octal for 95, an underscore, so the type field is unescaped
  // before it is compared.
  write_file(root_ + "/mounts", table);
  mount_set_mounts_file((root_ + "/mounts").c_str());

  // A mount point matches only at a slash or at the end of the path, so /mnt/a/deeper belongs to
  // /mnt/a and not to /mnt/a/deep. The inside part has no leading slash and is empty, not null,
  // for the mount point itself.
  const struct {
    std::string path;
    int result;
    const char *archive, *mount, *inside;
  } cases[] = {
      {"/mnt/a/x/y.txt", 0, "/srv/a.kesto", "/mnt/a", "x/y.txt"},
      {"/mnt/a", 0, "/srv/a.kesto", "/mnt/a", ""},
      {"/mnt//a/./", 0, "/srv/a.kesto", "/mnt/a", ""},
      {"/mnt/a/deep/f", 0, "/srv/deep.kesto", "/mnt/a/deep", "f"},  // the longest mount point
      {"/mnt/a/deeper", 0, "/srv/a.kesto", "/mnt/a", "deeper"},
      {"/mnt/with space/z", 0, "/srv/space.kesto", "/mnt/with space", "z"},
      {long_point + "/q", 0, "/srv/long.kesto", long_point.c_str(), "q"},
      {"/mnt/last/k", 0, "/srv/last.kesto", "/mnt/last", "k"},
      {"/mnt/esc/e", 0, "/srv/esc.kesto", "/mnt/esc", "e"},
      {"/mnt/ab/x", -1, nullptr, nullptr, nullptr},  // /mnt/a is only a string prefix
      {"/mnt/orphan/x", -1, nullptr, nullptr, nullptr},
      {"/mnt/fuse/x", -1, nullptr, nullptr, nullptr},
      {"/mnt", -1, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    char *archive = nullptr, *mount = nullptr, *inside = nullptr;
    ASSERT_EQ(resolve_mounted_path(c.path.c_str(), &archive, &mount, &inside), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(take(archive), c.archive);
    EXPECT_EQ(take(mount), c.mount);
    EXPECT_EQ(take(inside), c.inside);
  }
}

// The daemon is present throughout, so both failures come from the mount table alone: first the
// file is missing, then it lists the right mount point under another type.
TEST_F(FakeProc, ResolveWithoutMountTableOrDaemonMounts) {
  add("1", "kesto_mount\0/srv/a.kesto\0/mnt/a\0"s, "/");
  char *archive = nullptr, *mount = nullptr, *inside = nullptr;
  mount_set_mounts_file((root_ + "/absent").c_str());
  EXPECT_EQ(resolve_mounted_path("/mnt/a/x", &archive, &mount, &inside), -1);
  write_file(root_ + "/mounts", "kesto_mount /mnt/a fuse.other rw 0 0\n");
  mount_set_mounts_file((root_ + "/mounts").c_str());
  EXPECT_EQ(resolve_mounted_path("/mnt/a/x", &archive, &mount, &inside), -1);
}

// The stand-in daemon as a real process: started from a known directory with
// relative arguments, found through the real process table.
TEST(MountLive, FindsRunningStandInDaemon) {
  std::string dir = testing::TempDir() + "kesto_live_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // The kernel reports the daemon's working directory with links resolved, so the expected paths
  // are built from the resolved directory too.
  char* real = realpath(dir.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string base = real;
  std::free(real);
  write_file(base + "/data.kesto", "KSTO");

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // The child leaves with _exit, never by returning, so it neither runs the rest of the tests
    // nor flushes output buffers copied from the parent.
    if (chdir(base.c_str()) != 0) _exit(127);
    execl(KESTO_MOUNT_EXE, KESTO_MOUNT_EXE, "-o", "ro", "-cache", "16", "poly=3", "data.kesto",
          "mnt/../mp", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, read() returns 0 if the child dies early, and the loop
  // below ends at once instead of waiting out its timeout.
  close(out[1]);
  // Wait (bounded) for the daemon to hold its lock and say so.
  std::string said;
  pollfd p{out[0], POLLIN, 0};
  // Output may arrive in pieces, so reading goes on until a newline. The 20 seconds apply to each
  // wait, not to the whole loop; a timeout, end of file or error ends it, and the check on "ready"
  // then fails.
  while (said.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);

  EXPECT_EQ(said, "ready\n");
  char* mount = nullptr;
  EXPECT_EQ(find_archive_mount((base + "/data.kesto").c_str(), &mount), 1);
  EXPECT_EQ(take(mount), base + "/mp");
  char* archive = nullptr;
  EXPECT_EQ(find_mount_archive((base + "/mp").c_str(), &archive), 0);
  EXPECT_EQ(take(archive), base + "/data.kesto");

  kill(pid, SIGKILL);
  int status = 0;
  // kill() only sends the signal. Waiting for the child ensures that it has ended and its process
  // entry is gone before the last lookup, which expects 0 because the table itself is still
  // readable.
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  // Once the daemon is gone, nothing serves the archive.
  char* none = nullptr;
  EXPECT_EQ(find_archive_mount((base + "/data.kesto").c_str(), &none), 0);
  std::filesystem::remove_all(base);
}

}  // namespace
