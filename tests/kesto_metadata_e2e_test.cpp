// Owners, nanosecond times, xattrs and ACLs through the executables: a tree
// made as root, stored with kesto -c and restored with kesto -x, is held
// against the tree itself and against GNU tar's restore of it, in the words
// of stat, getfattr and getfacl; then as a user who is not root (setpriv),
// and from crafted catalogs with bad attribute records.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

using fixture::Bytes;
using fixture::RunResult;

// The solid layout and one entry per file with catalogs.
const std::vector<std::string> LAYOUT_SOLID = {"-B", "1MiB"};
const std::vector<std::string> LAYOUT_ENTRIES = {"--no-solid"};

class KestoMetadataE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // the user of setpriv walks it too
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  RunResult run(const std::vector<std::string>& argv) {
    fixture::RunOptions options;
    options.cwd = dir_;
    return fixture::run_program(argv, options);
  }
  RunResult sh(const std::string& script) { return run({"sh", "-ec", script}); }
  void ok(const std::string& script) {
    const RunResult r = sh(script);
    ASSERT_EQ(r.status, 0) << script << ": " << r.err;
  }

  // A tree of every kind with owners by name and by bare id, a set-gid
  // directory, xattrs of four namespaces, access and default ACLs and a
  // different nanosecond mtime on each node, at dir_/<root>/t.
  void make_tree(const std::string& root) {
    ok("mkdir -p " + root + "/t/d " + root + "/t/e && cd " + root + "/t\n"
       "printf 'file data' > f && chmod 0640 f && chown 1234:5678 f\n"
       "setfattr -n user.a -v 1 f && setfattr -n user.bin -v 0x00ff00 f\n"
       "setfattr -n trusted.t -v trusted f && setfattr -n security.kesto -v s f\n"
       "setfacl -m u:4321:rw,g:8765:r f\n"
       "printf named > named && chown daemon:daemon named && setfattr -n user.n -v v named\n"
       "ln f hard\n"
       "ln -s f link && chown -h 4321:8765 link && setfattr -h -n trusted.l -v l link\n"
       "mkfifo -m 0604 fifo && chown daemon:1234 fifo\n"
       "printf inner > d/inner && chown 1234:5678 d d/inner && chmod 2750 d\n"
       "setfacl -m g:8765:rx d && setfacl -d -m u:4321:rwx,g:5678:r d && setfattr -n user.d -v dir d\n"
       "touch -h -d '2020-01-02 03:04:05.123456789' f\n"
       "touch -h -d '2021-02-03 04:05:06.000000001' named\n"
       "touch -h -d '2019-05-06 07:08:09.999999999' link\n"
       "touch -h -d '2018-01-01 00:00:00.5' fifo\n"
       "touch -h -d '2017-07-07 07:07:07.7' d/inner e\n"
       "touch -h -d '2016-06-06 06:06:06.060606060' d\n"
       "touch -h -d '2015-05-05 05:05:05.050505050' .");
  }

  // What stat (without atime, ctime, inode), getfattr and getfacl say of
  // every node below dir_/<root>/t, in name order.
  std::string snapshot(const std::string& root) {
    const RunResult r = sh(
        "cd " + root + "\n"
        "find t -print0 | sort -z | xargs -0 stat -c '%n %F %U:%G %u:%g %a %s %h %y'\n"
        "find t -print0 | sort -z | xargs -0 getfattr -h -d -m - -e hex\n"
        "find t ! -type l -print0 | sort -z | xargs -0 getfacl -p\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string dir_;
};

class KestoMetadataRoot : public KestoMetadataE2E,
                          public ::testing::WithParamInterface<std::vector<std::string>> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (owners, trusted.* and security.* xattrs)";
    KestoMetadataE2E::SetUp();
  }
};

// The tree comes back as it was: stat, getfattr and getfacl agree.
TEST_P(KestoMetadataRoot, RoundTripGivesTheSameTree) {
  make_tree("src");
  std::vector<std::string> create = {KESTO_EXE, "-c", "a.kesto", "-q", "-C", "src", "t"};
  create.insert(create.end(), GetParam().begin(), GetParam().end());
  const RunResult c = run(create);
  ASSERT_EQ(c.status, 0) << c.err;
  ok("mkdir out");
  const RunResult x = run({KESTO_EXE, "-x", "a.kesto", "-C", "out", "--keep-setid"});
  ASSERT_EQ(x.status, 0) << x.err;
  const std::string before = snapshot("src");
  EXPECT_NE(before.find("user.bin=0x00ff00"), std::string::npos) << before;
  EXPECT_NE(before.find("2020-01-02 03:04:05.123456789"), std::string::npos) << before;
  EXPECT_EQ(snapshot("out"), before);
}

// The listing shows the owners as tar tv shows them.
TEST_P(KestoMetadataRoot, LongListingShowsTarsOwners) {
  make_tree("src");
  std::vector<std::string> create = {KESTO_EXE, "-c", "a.kesto", "-q", "-C", "src", "t"};
  create.insert(create.end(), GetParam().begin(), GetParam().end());
  ASSERT_EQ(run(create).status, 0);
  ok("cd src && tar -cf ../a.tar t");
  // Permission bits, owner/group and name of every line, as each tool prints
  // them (the type letter left out: which name of a hard link is the file
  // follows the directory order of each tool's walk).
  const std::string fields = " | awk '{ print substr($1, 2), $2, $NF }' | sort";
  for (const char* numeric : {"", " --numeric-owner"}) {
    const RunResult k = sh(std::string(KESTO_EXE) + " -t a.kesto -v" + numeric +
                           " | sed 's/ -> .*//; s/ link to .*//'" + fields);
    const RunResult t = sh(std::string("tar -tvf a.tar") + numeric +
                           " | sed 's/ -> .*//; s/ link to .*//'" + fields);
    ASSERT_EQ(k.status, 0) << k.err;
    EXPECT_EQ(k.out, t.out.empty() ? "?" : t.out) << numeric;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, KestoMetadataRoot, ::testing::Values(LAYOUT_SOLID, LAYOUT_ENTRIES),
                         [](const auto& info) { return info.index == 0 ? "solid" : "one_per_file"; });

// The tree restored by kesto is the tree restored by tar --xattrs --acls
// (told to restore every namespace it stored: by default it restores only
// user.* and the ACLs).
TEST_F(KestoMetadataE2E, RestoreEqualsTarsRestore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  make_tree("src");
  ok("mkdir by-kesto by-tar");
  const RunResult c = run({KESTO_EXE, "-c", "a.kesto", "-q", "-B", "1MiB", "-C", "src", "t"});
  ASSERT_EQ(c.status, 0) << c.err;
  const RunResult x = run({KESTO_EXE, "-x", "a.kesto", "-C", "by-kesto", "--keep-setid"});
  ASSERT_EQ(x.status, 0) << x.err;
  ok("cd src && tar --xattrs --acls -cf ../a.tar t\n"
     "cd ../by-tar && tar --xattrs --xattrs-include='*' --acls -xf ../a.tar");
  const std::string tar = snapshot("by-tar");
  EXPECT_NE(tar.find("trusted.t="), std::string::npos) << tar;
  EXPECT_EQ(snapshot("by-kesto"), tar);
}

// Not root: user.* and the ACLs come back, the files belong to the user
// extracting them, trusted.* and security.* are left out without a word;
// owners, modes and nanoseconds of what the user may set are kept.
// Many small files whose xattrs together pass what one catalog may hold
// (64 MiB): the writer ends their group early instead of failing to write
// its catalog, and every value comes back.
TEST_F(KestoMetadataE2E, XattrsBeyondOneCatalogEndTheGroupEarly) {
  constexpr int files = 19000;
  constexpr size_t value_size = 3800;  // within one ext4 block beside the name
  ok("mkdir t");
  auto value_of = [](int i) { return std::string(value_size, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < files; ++i) {
    const std::string path = dir_ + "/t/f" + std::to_string(i);
    fixture::write_file(path, Bytes{static_cast<uint8_t>(i)});
    const std::string value = value_of(i);
    if (setxattr(path.c_str(), "user.v", value.data(), value.size(), 0) != 0) {
      ASSERT_EQ(i, 0) << std::strerror(errno);
      GTEST_SKIP() << "the temporary directory's file system holds no such xattr: " << std::strerror(errno);
    }
  }
  const RunResult c = run({KESTO_EXE, "-c", "a.kesto", "-q", "-1", "-r", "0", "t"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  const RunResult t = run({KESTO_EXE, "-T", "a.kesto"});
  EXPECT_EQ(t.status, 0) << t.out << t.err;
  ok("mkdir out");
  const RunResult x = run({KESTO_EXE, "-x", "a.kesto", "-C", "out"});
  ASSERT_EQ(x.status, 0) << x.err;
  int wrong = 0;
  for (int i = 0; i < files; ++i) {
    const std::string path = dir_ + "/out/t/f" + std::to_string(i);
    std::string got(value_size + 1, '\0');
    const ssize_t n = getxattr(path.c_str(), "user.v", got.data(), got.size());
    got.resize(n < 0 ? 0 : static_cast<size_t>(n));
    if (got != value_of(i) || fixture::read_file(path) != Bytes{static_cast<uint8_t>(i)}) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "files whose data or xattr did not come back";
}

TEST_F(KestoMetadataE2E, NotRootRestoresUserXattrsAclsAndTimes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make the tree and to become nobody";
  make_tree("src");
  const RunResult c = run({KESTO_EXE, "-c", "a.kesto", "-q", "-B", "1MiB", "-C", "src", "t"});
  ASSERT_EQ(c.status, 0) << c.err;
  ok("mkdir out && chown nobody:nogroup out && chmod 0644 a.kesto");
  const RunResult x = run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", KESTO_EXE,
                           "-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.err, "");
  const RunResult r = sh("cd out/t && stat -c '%n %U:%G %a %y' f d named link fifo");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "f nobody:nogroup 660 2020-01-02 03:04:05.123456789 +0000\n"
            "d nobody:nogroup 750 2016-06-06 06:06:06.060606060 +0000\n"
            "named nobody:nogroup 644 2021-02-03 04:05:06.000000001 +0000\n"
            "link nobody:nogroup 777 2019-05-06 07:08:09.999999999 +0000\n"
            "fifo nobody:nogroup 604 2018-01-01 00:00:00.500000000 +0000\n");
  // The user's and the ACLs' attributes as in the source, and no others.
  const std::string user_and_acls =
      "find t -print0 | sort -z | xargs -0 getfattr -h -d -e hex -m '^(user\\.|system\\.posix_acl)'\n"
      "find t ! -type l -print0 | sort -z | xargs -0 getfacl -p --omit-header\n";
  const RunResult want = sh("cd src\n" + user_and_acls), got = sh("cd out\n" + user_and_acls);
  ASSERT_EQ(want.status, 0) << want.err;
  EXPECT_NE(want.out.find("user:4321:rw-"), std::string::npos) << want.out;
  EXPECT_EQ(got.out, want.out);
  const RunResult all = sh("cd out && find t -print0 | xargs -0 getfattr -h -d -m - | grep -c '^trusted\\.\\|^security\\.' || true");
  EXPECT_EQ(all.out, "0\n");
}

// ---- crafted catalogs --------------------------------------------------------

// A catalog's data laid out by hand as docs/format.md gives it, so that it
// can hold what no writer makes.
struct RawXattr {
  std::string name, value;
};
struct RawRecord {
  std::string name;
  uint32_t mode = 0100640;
  uint64_t size = 0;
  int64_t mtime = 1577934245;
  uint32_t nsec = 123456789;
  uint32_t uid = 4321, gid = 8765;
  std::string uname, gname;
  std::vector<RawXattr> xattrs;
  int64_t xattr_count = -1;  // when >= 0, the count written instead of the true one
};

void varint(std::string* out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out->push_back(static_cast<char>(b));
  } while (v != 0);
}
void bytes(std::string* out, const std::string& b) {
  varint(out, b.size());
  out->append(b);
}

Bytes raw_catalog(const std::vector<RawRecord>& records) {
  std::string out = "KSTOcat1";
  varint(&out, records.size());
  std::string previous;
  for (const RawRecord& r : records) {
    std::string rec;
    varint(&rec, 0);  // no prefix shared with the previous name
    bytes(&rec, r.name);
    varint(&rec, r.mode);
    varint(&rec, r.size);
    varint(&rec, static_cast<uint64_t>(r.mtime) << 1);  // zigzag of a positive value
    varint(&rec, r.nsec);
    varint(&rec, r.uid);
    varint(&rec, r.gid);
    bytes(&rec, r.uname);
    bytes(&rec, r.gname);
    varint(&rec, 0);  // flags
    bytes(&rec, "");  // target
    varint(&rec, 0);
    varint(&rec, 0);  // device
    varint(&rec, 2);  // in the ordinary entry of this name
    varint(&rec, r.xattr_count >= 0 ? static_cast<uint64_t>(r.xattr_count) : r.xattrs.size());
    for (const RawXattr& x : r.xattrs) {
      bytes(&rec, x.name);
      bytes(&rec, x.value);
    }
    varint(&out, rec.size());
    out += rec;
  }
  return Bytes(out.begin(), out.end());
}

struct CraftCase {
  const char* name;
  std::vector<RawXattr> xattrs;  // of f1
  int64_t xattr_count;
  const char* uname;
  int status;
  const char* err;               // what -x says, exactly
  const char* f1_xattrs;         // getfattr -d of f1 after -x
  const char* f1_owner;          // stat %u:%g %y of f1
};

class KestoCraftedCatalog : public KestoMetadataE2E, public ::testing::WithParamInterface<CraftCase> {};

// f1 carries the crafted record; f2, described by the same catalog, is sound.
TEST_P(KestoCraftedCatalog, ReportsBadAttributesAndExtractsTheData) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (owners)";
  const CraftCase& c = GetParam();
  RawRecord f1;
  f1.name = "f1";
  f1.size = 3;
  f1.uname = c.uname;
  f1.xattrs = c.xattrs;
  f1.xattr_count = c.xattr_count;
  RawRecord f2;
  f2.name = "f2";
  f2.size = 3;
  f2.uid = 777;
  f2.gid = 778;
  f2.nsec = 5;
  f2.xattrs = {{"user.ok", "2"}};
  std::vector<fixture::Entry> entries(3);
  entries[0].name = "f1";
  entries[0].data = {'o', 'n', 'e'};
  entries[0].mode = 0100640;
  entries[1].name = "f2";
  entries[1].data = {'t', 'w', 'o'};
  entries[1].mode = 0100640;
  entries[2].name = "./kesto-catalog";
  entries[2].mode = 0100600;
  entries[2].data = raw_catalog({f1, f2});
  entries[2].compression = 6;
  fixture::write_file(dir_ + "/a.kesto", fixture::build_archive(entries).bytes);
  ok("mkdir out");
  const RunResult x = run({KESTO_EXE, "-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(x.status, c.status);
  EXPECT_EQ(x.err, c.err);
  EXPECT_EQ(fixture::read_file(dir_ + "/out/f1"), (Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(fixture::read_file(dir_ + "/out/f2"), (Bytes{'t', 'w', 'o'}));
  const RunResult f = sh("cd out && getfattr -d -m - f1; stat -c '%u:%g %y' f1");
  EXPECT_EQ(f.out, std::string(c.f1_xattrs) + c.f1_owner + "\n");
  const RunResult g = sh("cd out && getfattr -d -m - f2; stat -c '%u:%g %y' f2");
  EXPECT_EQ(g.out, "# file: f2\nuser.ok=\"2\"\n\n777:778 2020-01-02 03:04:05.000000005 +0000\n");
  // The listing shows the crafted owner name escaped, on one line.
  const RunResult t = run({KESTO_EXE, "-t", "a.kesto", "-v"});
  EXPECT_EQ(std::count(t.out.begin(), t.out.end(), '\n'), 2) << t.out;
  if (c.uname[0] != '\0') {
    EXPECT_NE(t.out.find(" ev\\033il\\n/8765 "), std::string::npos) << t.out;
  }
}

const char* const F1_OWNED = "4321:8765 2020-01-02 03:04:05.123456789 +0000";

INSTANTIATE_TEST_SUITE_P(
    Cases, KestoCraftedCatalog,
    ::testing::Values(
        CraftCase{"duplicated", {{"user.x", "1"}, {"user.x", "2"}}, -1, "",
                  2, "kesto: f1: xattr user.x appears twice in the archive; the first value kept\n",
                  "# file: f1\nuser.x=\"1\"\n\n", F1_OWNED},
        CraftCase{"no_namespace", {{"bogus", "1"}, {"user.y", "2"}}, -1, "", 2,
                  "kesto: f1: bad xattr name bogus in the archive (not user., trusted., security. or "
                  "system.); not set\n",
                  "# file: f1\nuser.y=\"2\"\n\n", F1_OWNED},
        CraftCase{"malformed_acl", {{"system.posix_acl_access", std::string("\x02\0\0", 3)}}, -1, "", 2,
                  "kesto: f1: cannot set xattr system.posix_acl_access: Invalid argument\n", "",
                  F1_OWNED},
        CraftCase{"control_characters_in_owner", {}, -1, "ev\x1bil\n", 0, "", "", F1_OWNED},
        CraftCase{"oversized_value", {{"user.big", std::string(70000, 'v')}}, -1, "", 2,
                  "kesto: f1: bad xattr data in the archive (xattr value of 70000 bytes exceeds "
                  "65536); no xattr set\n",
                  "", F1_OWNED},
        CraftCase{"count_beyond_the_record", {{"user.z", "1"}}, 3, "", 2,
                  "kesto: f1: bad xattr data in the archive (xattr name cut short); no xattr set\n", "",
                  F1_OWNED}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
