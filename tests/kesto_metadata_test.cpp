// Capture and restore of owner, nanosecond mtime, xattrs and ACLs on real
// files, held against getfattr, getfacl and stat.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/support.h"
#include "common/fd.h"
#include "kesto/cli.h"
#include "kesto/metadata.h"
#include "support/fixture.h"

namespace {

using fixture::run_program;

// Checks metadata_capture and metadata_restore in this process on real nodes, with getfattr,
// getfacl and lstat as the independent witnesses. capture() turns a node into a CatalogRecord and
// restore() applies a record to a node and gathers the messages; one test chains the two, the
// others build records by hand to reach states a capture would not give. Xattr values are compared
// as hex text, the form getfattr is asked for. The fixture needs root for foreign owners and
// trusted.* and gives each test its own src and dst directories.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "0x";
  // Unsigned matters: byte 0xff gives the indexes 15 and 15, where a signed char would give a
  // negative index for c >> 4.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What getfattr shows of every xattr of `path` (not followed), name to hex
// value: the oracle of capture.
std::map<std::string, std::string> getfattr_all(const std::string& path) {
  // -h reads a link itself, "-m -" lifts getfattr's default limit to user.*, and -e hex keeps
  // binary values on one line.
  const auto r = run_program({"getfattr", "-h", "-d", "-m", "-", "-e", "hex", "--absolute-names", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // Drops the "# file:" header and the blank line that ends the dump.
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string getfacl_of(const std::string& path) {
  // The header names the path, so with it the output for two nodes with equal ACLs would still
  // differ.
  const auto r = run_program({"getfacl", "-p", "--omit-header", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A failed ASSERT leaves this helper but not its caller, which runs on with the failure recorded.
void run_ok(const std::vector<std::string>& argv) {
  const auto r = run_program(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

struct Captured {
  int status;
  CatalogRecord record;
  std::string why;
};

// Captures `leaf` in `dir` as the writer does: regular files and directories
// through an open descriptor, other nodes by name.
Captured capture(const std::string& dir, const std::string& leaf) {
  Captured c{};
  UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  EXPECT_EQ(fstatat(dir_fd.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  // restore() later chooses between descriptor and name by this mode.
  c.record.mode = st.st_mode;
  UniqueFd fd;
  // A plain open of a fifo for reading would wait for a writer, and O_NOFOLLOW makes the open of a
  // link fail. For those kinds fd stays as constructed and the node is reached through dir_fd and
  // leaf.
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
    fd = UniqueFd(openat(dir_fd.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  c.status = metadata_capture(fd.fd, dir_fd.fd, leaf.c_str(), st, &c.record, &c.why);
  // Without this mark a restore applies the mode and whole seconds and leaves out owner and
  // xattrs, as UndescribedRecordGetsModeAndWholeSecondsOnly shows.
  c.record.described = true;
  return c;
}

struct Restored {
  int status;
  std::string err;
};

// Restores `record` onto `leaf` in `dir` as the extractor does.
Restored restore(const KestoOptions* opts, const std::string& dir, const std::string& leaf,
                 const CatalogRecord& record) {
  UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd fd;
  if (S_ISREG(record.mode) || S_ISDIR(record.mode))
    fd = UniqueFd(openat(dir_fd.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  CapturedMessages messages;
  Restored r{};
  {
    // The block ends the capture before the messages are joined below.
    MessageCapture into(&messages);
    // leaf is the node worked on, record.name the path that messages print. They may differ: the
    // bad xattr test restores onto "f" under the name "dir/f\n".
    r.status = metadata_restore(opts, fd.fd, dir_fd.fd, leaf.c_str(), record, record.name.c_str());
  }
  for (const auto& m : messages) r.err += m.text;
  return r;
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets a time with nanoseconds on a node without following it.
void set_mtime(const std::string& path, time_t sec, long nsec) {
  // Access time and mtime get the same value; the tests compare just the mtime.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (owners, trusted.* xattrs)";
    dir_ = fixture::make_temp_dir();
    src_ = dir_ + "/src";
    dst_ = dir_ + "/dst";
    ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dst_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // dir_ is empty when SetUp skipped, and then there is no tree to remove.
    if (!dir_.empty()) fixture::remove_tree(dir_);
  }
  std::string dir_, src_, dst_;
};

// Every kind of node, with what each may carry: capture agrees with getfattr
// and stat, and a restore onto a fresh node of the same kind gives the same
// getfattr, getfacl and stat.
struct KindCase {
  const char* name;
  const char* make;  // shell command making $P
  bool acl;          // ACLs (not on links)
  bool user_xattr;   // user.* (the kernel refuses them on links and special files)
};

class MetadataKindTest : public MetadataTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(MetadataKindTest, CaptureMatchesGetfattrAndRestoreGivesTheSameNode) {
  const KindCase& k = GetParam();
  const std::string src = src_ + "/node", dst = dst_ + "/node";
  // The path is passed as the shell's $1, not pasted into the script, so its characters are not
  // parsed. Both nodes start alike; what is set below goes on src alone and can reach dst just
  // through the restore.
  for (const std::string& p : {src, dst})
    run_ok({"sh", "-c", std::string(k.make), "sh", p});
  // trusted.* is the namespace that all four kinds accept. The zero byte in the value shows up
  // code that treats values as C strings.
  run_ok({"setfattr", "-h", "-n", "trusted.kesto", "-v", "0x00ff10", src});
  if (k.user_xattr) {
    // zeta is set before alpha so that the order of creation is not the name order checked below.
    run_ok({"setfattr", "-h", "-n", "user.zeta", "-v", "last", src});
    run_ok({"setfattr", "-h", "-n", "user.alpha", "-v", "first", src});
    // An attribute with an empty value must survive as present; hex() gives "0x" for it.
    run_ok({"setfattr", "-h", "-n", "user.empty", src});
  }
  if (k.acl) {
    // This also changes the mode: on the 0640 file the rw entry raises the mask to rw, so stat
    // shows 0660. The st_mode comparison at the end therefore covers the mask too.
    run_ok({"setfacl", "-m", "u:1234:rw,g:5678:r", src});
    // The case name decides this, so renaming "directory" would silently drop the default ACL from
    // the test.
    if (std::string(k.name) == "directory") run_ok({"setfacl", "-d", "-m", "u:1234:rx", src});
  }
  // lchown changes the link itself; its target some/target need not exist.
  ASSERT_EQ(lchown(src.c_str(), 1234, 5678), 0);
  set_mtime(src, 1577934245, 123456789);

  const Captured c = capture(src_, "node");
  ASSERT_EQ(c.status, 0) << c.why;
  EXPECT_EQ(c.record.uid, 1234u);
  EXPECT_EQ(c.record.gid, 5678u);
  EXPECT_EQ(c.record.mtime, 1577934245);
  EXPECT_EQ(c.record.mtime_nsec, 123456789u);
  std::map<std::string, std::string> seen;
  std::vector<std::string> order;
  for (const auto& x : c.record.xattrs) {
    seen[x.name] = hex(x.value);
    order.push_back(x.name);
  }
  const auto oracle = getfattr_all(src);
  // Whole maps are compared, so an xattr that capture missed fails as surely as one it invented.
  EXPECT_EQ(seen, oracle);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

  CatalogRecord record = c.record;
  // capture() leaves the name unset, and restore() passes it on for messages.
  record.name = "node";
  const Restored r = restore(nullptr, dst_, "node", record);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(getfattr_all(dst), oracle);
  // Links are left out because they carry no ACL and getfacl would follow them to the target.
  if (k.acl) {
    EXPECT_EQ(getfacl_of(dst), getfacl_of(src));
  }
  const struct stat a = lstat_of(src), b = lstat_of(dst);
  EXPECT_EQ(b.st_uid, a.st_uid);
  EXPECT_EQ(b.st_gid, a.st_gid);
  EXPECT_EQ(b.st_mode, a.st_mode);
  EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
  EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec);
}

// The name in each case becomes the test's suffix, so it must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MetadataKindTest,
    ::testing::Values(KindCase{"file", "printf data > \"$1\"; chmod 0640 \"$1\"", true, true},
                      KindCase{"directory", "mkdir -m 0750 \"$1\"", true, true},
                      KindCase{"symlink", "ln -s some/target \"$1\"", false, false},
                      KindCase{"fifo", "mkfifo -m 0604 \"$1\"", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Owner and group as tar sets them: by name where the name exists here, else
// by id; --numeric-owner by id only; --no-same-owner not at all.
struct OwnerCase {
  const char* name;
  const char* uname;  // stored names ("" none)
  const char* gname;
  int numeric_owner, no_same_owner;
  bool by_name;  // expect the ids the names have here; else the stored 4321:8765 (or 0:0)
};

class MetadataOwnerTest : public MetadataTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(MetadataOwnerTest, SetsOwnerAsTarDoes) {
  const OwnerCase& o = GetParam();
  struct passwd* daemon_user = getpwnam("daemon");
  if (daemon_user == nullptr) GTEST_SKIP() << "no user daemon";
  // getpwnam returns storage that a later lookup may overwrite, so the ids are copied before
  // restore() runs.
  const uid_t daemon_uid = daemon_user->pw_uid;
  // The expected group is the primary group of the user daemon; the by-name case relies on the
  // group called daemon having that same id.
  const gid_t daemon_gid = daemon_user->pw_gid;
  // Written as root, so the file starts as 0:0, which is what no_same_owner must leave in place.
  fixture::write_file(dst_ + "/f", {'x'});
  CatalogRecord record;
  record.name = "f";
  record.mode = 0100640;
  record.described = true;
  record.uid = 4321;
  record.gid = 8765;
  record.uname = o.uname;
  record.gname = o.gname;
  KestoOptions opts{};
  opts.numeric_owner = o.numeric_owner;
  opts.no_same_owner = o.no_same_owner;
  const Restored r = restore(&opts, dst_, "f", record);
  // A name unknown here is no error: the stored ids are used and the status stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  const struct stat st = lstat_of(dst_ + "/f");
  if (o.no_same_owner) {
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  } else if (o.by_name) {
    EXPECT_EQ(st.st_uid, daemon_uid);
    EXPECT_EQ(st.st_gid, daemon_gid);
  } else {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
}

// In the numeric_owner case the names do exist here, yet 4321:8765 is expected, which proves the
// names were passed over. A name with control characters is simply one that is not found.
INSTANTIATE_TEST_SUITE_P(
    Owners, MetadataOwnerTest,
    ::testing::Values(OwnerCase{"known_names", "daemon", "daemon", 0, 0, true},
                      OwnerCase{"unknown_names", "kesto-nobody-here", "kesto-nogroup-here", 0, 0, false},
                      OwnerCase{"no_names", "", "", 0, 0, false},
                      OwnerCase{"control_characters", "dae\nmon", "dae\tmon", 0, 0, false},
                      OwnerCase{"numeric_owner", "daemon", "daemon", 1, 0, false},
                      OwnerCase{"no_same_owner", "daemon", "daemon", 0, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MetadataTest, SetIdBitsSurviveTheChownOnlyWithKeepSetid) {
  for (int keep : {0, 1}) {
    const std::string leaf = "s" + std::to_string(keep);
    fixture::write_file(dst_ + "/" + leaf, {'x'});
    CatalogRecord record;
    record.name = leaf;
    // A regular file with set-uid, set-gid and 0755. Linux clears the set-id bits of an executable
    // file on chown, so keeping them takes a mode change after the owner is set.
    record.mode = 0106755;
    record.described = true;
    record.uid = 4321;
    record.gid = 8765;
    KestoOptions opts{};
    opts.keep_setid = keep;
    EXPECT_EQ(restore(&opts, dst_, leaf, record).status, 0);
    // The mask strips the file type: 0106755 gives 06755 when the bits are kept and 0755 when they
    // are dropped.
    EXPECT_EQ(lstat_of(dst_ + "/" + leaf).st_mode & 07777u, keep ? 06755u : 0755u);
  }
}

// A record no catalog described, as an archive written before catalogs
// gives: the extracting user owns the file and the time is whole seconds.
TEST_F(MetadataTest, UndescribedRecordGetsModeAndWholeSecondsOnly) {
  fixture::write_file(dst_ + "/old", {'x'});
  // described is left at its default. The nanoseconds, uid and xattr below are filled in all the
  // same, so that a restore that wrongly used them would show.
  CatalogRecord record;
  record.name = "old";
  record.mode = 0100604;
  record.mtime = 1600000000;
  record.mtime_nsec = 999;
  record.uid = 4321;
  record.xattrs.push_back({"user.x", "1"});
  EXPECT_EQ(restore(nullptr, dst_, "old", record).status, 0);
  const struct stat st = lstat_of(dst_ + "/old");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777u, 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_TRUE(getfattr_all(dst_ + "/old").empty());
}

// Bad attribute data from an archive: one message naming the fault, status 2,
// and everything good in the record applied all the same.
struct BadCase {
  const char* name;
  CatalogXattr bad;
  // Sought as a part of the message, not compared with the whole of it.
  const char* message;
};

class MetadataBadXattrTest : public MetadataTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(MetadataBadXattrTest, ReportsAndAppliesTheRest) {
  const BadCase& b = GetParam();
  fixture::write_file(dst_ + "/f", {'x'});
  CatalogRecord record;
  // The newline must come out as \n in the message; the node itself is still the leaf "f".
  record.name = "dir/f\n";
  record.mode = 0100640;
  record.described = true;
  record.uid = 4321;
  record.mtime = 1600000000;
  record.mtime_nsec = 5;
  // The good xattr stands first, so in the duplicate case "yes" is the value to keep and "no" the
  // one to refuse.
  record.xattrs = {{"user.good", "yes"}, b.bad};
  const Restored r = restore(nullptr, dst_, "f", record);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("kesto: dir/f\\n: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
  // A single newline proves both that one message was given and that the name's own newline was
  // escaped.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  const auto attrs = getfattr_all(dst_ + "/f");
  EXPECT_EQ(attrs.count("user.good"), 1u);
  if (std::string(b.name) == "duplicate") {
    // The hex of "yes"; had the second value won, it would be 0x6e6f.
    EXPECT_EQ(attrs.at("user.good"), "0x796573");
  }
  // Owner and nanoseconds must be right too, so a bad xattr may not end the restore early.
  const struct stat st = lstat_of(dst_ + "/f");
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
}

// The sizes sit just past the limits: 65536 + 1 bytes of value, and 5 + 251 = 256 bytes of name
// against 255. The name with a NUL is built with its length, 8, since a plain C string would end
// at "user.a". The malformed ACL is shorter than an ACL's four-byte header, so the refusal comes
// from the kernel.
INSTANTIATE_TEST_SUITE_P(
    Bad, MetadataBadXattrTest,
    ::testing::Values(
        BadCase{"oversized_value", {"user.big", std::string(CATALOG_XATTR_VALUE_MAX + 1, 'v')},
                "xattr user.big of 65537 bytes in the archive exceeds 65536; not set"},
        BadCase{"long_name", {"user." + std::string(251, 'n'), "v"},
                "bad xattr name of 256 bytes in the archive (at most 255); not set"},
        BadCase{"nul_in_name", {std::string("user.a\0b", 8), "v"}, "(a NUL byte in it)"},
        BadCase{"unknown_namespace", {"os2.name", "v"}, "bad xattr name os2.name"},
        BadCase{"bare_namespace", {"user.", "v"}, "bad xattr name user. "},
        BadCase{"control_characters", {"os2.\x1b[2J", "v"}, "bad xattr name os2.\\033[2J"},
        BadCase{"duplicate", {"user.good", "no"},
                "xattr user.good appears twice in the archive; the first value kept"},
        BadCase{"malformed_acl", {"system.posix_acl_access", "\x02\x00\x00"},
                "cannot set xattr system.posix_acl_access: Invalid argument"}),
    [](const auto& info) { return std::string(info.param.name); });

// Not root: user.* and the ACLs are set on a file the user owns, trusted.*
// and security.* are left out in silence, and the owner is not touched.
TEST_F(MetadataTest, NotRootSetsUserXattrsAndAclsOnly) {
  const std::string path = dst_ + "/f";
  fixture::write_file(path, {'x'});
  // The child must own the file, or it could not set its mode, times and ACL.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  // Lets the unprivileged child pass through the temporary directory to reach dst_.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  CatalogRecord record;
  record.name = "f";
  record.mode = 0100640;
  record.described = true;
  record.uid = 1234;
  record.gid = 5678;
  // Neither this name nor the ids above may have an effect: the file must still belong to 65534 at
  // the end.
  record.uname = "root";
  record.mtime = 1600000000;
  record.mtime_nsec = 777;
  // user::rw-, user:1234:r--, group::r--, mask::r--, other::---
  const std::string acl("\x02\x00\x00\x00"
                        "\x01\x00\x06\x00\xff\xff\xff\xff"
                        "\x02\x00\x04\x00\xd2\x04\x00\x00"
                        "\x04\x00\x04\x00\xff\xff\xff\xff"
                        "\x10\x00\x04\x00\xff\xff\xff\xff"
                        "\x20\x00\x00\x00\xff\xff\xff\xff",
                        44);
  record.xattrs = {{"security.kesto", "s"}, {"system.posix_acl_access", acl},
                   {"trusted.kesto", "t"}, {"user.kesto", "u"}};
  // Dropping root cannot be undone, so a child does it and the parent keeps the rights that the
  // checks and TearDown need.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The groups go first, because after setuid the process may no longer change them. Status 100
    // tells a failure here from the statuses of restore().
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    const Restored r = restore(nullptr, dst_, "f", record);
    if (!r.err.empty()) std::fprintf(stderr, "%s", r.err.c_str());
    // _exit skips the exit handlers and buffers inherited from the parent, and TearDown does not
    // run in the child, so the tree stays for the checks.
    _exit(r.status);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  // Zero means that leaving out trusted.* and security.* did not count as a failure.
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
  const auto attrs = getfattr_all(path);
  EXPECT_EQ(attrs.count("user.kesto"), 1u);
  EXPECT_EQ(attrs.count("system.posix_acl_access"), 1u);
  // The parent reads these as root, to whom trusted.* is visible, so a count of zero means the
  // attribute was not set.
  EXPECT_EQ(attrs.count("trusted.kesto"), 0u);
  EXPECT_EQ(attrs.count("security.kesto"), 0u);
  EXPECT_NE(getfacl_of(path).find("user:1234:r--"), std::string::npos);
  const struct stat st = lstat_of(path);
  EXPECT_EQ(st.st_uid, 65534u);
  // With an ACL the group bits show the mask, here r--, so the mode still reads 0640.
  EXPECT_EQ(st.st_mode & 07777u, 0640u);
  EXPECT_EQ(st.st_mtim.tv_nsec, 777);
}

}  // namespace
