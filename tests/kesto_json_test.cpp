// -t --json and -T --json through the executable, every line read by
// Python's json module and held against the tree as os.lstat sees it.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/solid.h"

namespace {

using fixture::Bytes;
using fixture::RunResult;

class KestoJson : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fixture::make_temp_dir(); }
  void TearDown() override { fixture::remove_tree(dir_); }
  RunResult kesto(std::vector<std::string> args) { return fixture::run_in(dir_, KESTO_EXE, std::move(args)); }
  // Runs a Python script with the JSON lines in sys.argv[1] and the test
  // directory in sys.argv[2]; its standard output.
  std::string python(const std::string& script, const std::string& lines) {
    fixture::write_file(dir_ + "/lines.json", Bytes(lines.begin(), lines.end()));
    const RunResult r = fixture::run_program({"python3", "-c", script, dir_ + "/lines.json", dir_});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string dir_;
};

// Every kind of entry, a name with a newline and one that is not UTF-8:
// each object names a node of the tree (its bytes given back through
// surrogateescape) whose lstat agrees with the kind, size, mode, time and
// link target; a record that carries an owner gives the node's ids and its
// nanoseconds.
TEST_F(KestoJson, ListingOfEveryKindAgreesWithLstat) {
  const std::string t = dir_ + "/t";
  ASSERT_EQ(mkdir(t.c_str(), 0750), 0);
  fixture::write_file(t + "/file", fixture::text_like(3000, 1));
  fixture::write_file(t + "/new\nline", {'x'});
  fixture::write_file(t + "/bad\xff", {'y', 'z'});
  ASSERT_EQ(symlink("file", (t + "/link").c_str()), 0);
  ASSERT_EQ(link((t + "/file").c_str(), (t + "/hard").c_str()), 0);
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((t + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  }
  const RunResult c = kesto({"-c", "a.kesto", "-q", "t"});
  ASSERT_EQ(c.status, 0) << c.err;
  const RunResult r = kesto({"-t", "a.kesto", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = python(
      "import json, os, stat, sys\n"
      "kinds = {'file': stat.S_ISREG, 'hardlink': stat.S_ISREG, 'directory': stat.S_ISDIR,\n"
      "         'symlink': stat.S_ISLNK, 'fifo': stat.S_ISFIFO, 'chardev': stat.S_ISCHR}\n"
      "seen = []\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "  o = json.loads(line)\n"
      "  name = o['name'].encode('utf-8', 'surrogateescape')\n"
      "  st = os.lstat(os.path.join(sys.argv[2].encode(), name.rstrip(b'/')))\n"
      "  k = o['kind']\n"
      "  assert kinds[k](st.st_mode), (name, k)\n"
      "  assert o['mode'] == stat.S_IMODE(st.st_mode), (name, o['mode'])\n"
      "  assert o['size'] == (st.st_size if k == 'file' else 0), (name, o['size'])\n"
      "  assert o['mtime_sec'] == st.st_mtime_ns // 10**9, name\n"
      "  described = o['uid'] is not None\n"
      "  assert o['mtime_nsec'] == (st.st_mtime_ns % 10**9 if described else 0), name\n"
      "  assert o['mtime'].endswith('.%09dZ' % o['mtime_nsec']), o['mtime']\n"
      "  if described:\n"
      "    assert (o['uid'], o['gid']) == (st.st_uid, st.st_gid), name\n"
      "  else:\n"
      "    assert o['owner'] is None and o['group'] is None and o['gid'] is None, name\n"
      "  if k == 'symlink':\n"
      "    assert o['target'] == os.readlink(os.path.join(sys.argv[2], 't/link')), o['target']\n"
      "  if k == 'hardlink':\n"
      "    assert o['target'] == 't/file', o['target']\n"
      "  if k == 'chardev':\n"
      "    assert o['device'] == [os.major(st.st_rdev), os.minor(st.st_rdev)], o['device']\n"
      "  else:\n"
      "    assert o['device'] is None\n"
      "  assert o['protection']['t'] == 8, o['protection']\n"
      "  seen.append((name.decode('utf-8', 'backslashreplace'), k))\n"
      "for name, k in sorted(seen):\n"
      "  print(repr(name), k)\n",
      r.out);
  std::string expected =
      "'t/' directory\n"
      "'t/bad\\\\xff' file\n"
      "'t/fifo' fifo\n"
      "'t/file' file\n"
      "'t/hard' hardlink\n"
      "'t/link' symlink\n"
      "'t/new\\nline' file\n";
  if (root) expected += "'t/null' chardev\n";
  EXPECT_EQ(out, expected);
}

// -T --json: one object per entry with its outcome, the summary last, its
// counts and status those of the run.
TEST_F(KestoJson, TestGivesOutcomesAndASummary) {
  std::vector<fixture::Entry> entries(3);
  entries[0].name = "good";
  entries[0].data = fixture::text_like(2000, 1);
  entries[0].compression = 6;
  entries[0].poly_id = 0x000b;
  entries[1].name = "lost\tname";
  entries[1].data = fixture::pseudo_random(500, 2);
  entries[2].name = "fixed";
  entries[2].data = fixture::pseudo_random(700, 3);
  entries[2].poly_id = 0x000b;
  fixture::Built built = fixture::build_archive(entries);
  fixture::flip_bit(built.bytes, built.entries[1], 10);
  fixture::flip_bit(built.bytes, built.entries[2], 20);
  fixture::write_file(dir_ + "/a.kesto", built.bytes);
  const RunResult r = kesto({"-T", "a.kesto", "--json"});
  EXPECT_EQ(r.status, 3);
  // The messages on standard error are those of -T without --json.
  EXPECT_EQ(r.err, kesto({"-T", "a.kesto"}).err);
  EXPECT_NE(r.err.find("kesto: lost\\tname: cannot be recovered\n"), std::string::npos) << r.err;
  const std::string out = python(
      "import json, sys\n"
      "lines = [json.loads(l) for l in open(sys.argv[1])]\n"
      "for o in lines[:-1]:\n"
      "  print(o['type'], repr(o['name']), o['kind'], o['outcome'], o['bits_corrected'], o['problem'])\n"
      "s = lines[-1]\n"
      "print(s['type'], s['archive'], s['entries'], s['intact'], s['corrected'], s['rebuilt'],\n"
      "      s['candidate'], s['unrecoverable'], s['inconsistent'], s['bits_corrected'], s['status'])\n",
      r.out);
  EXPECT_EQ(out,
            "entry 'good' file intact 0 None\n"
            "entry 'lost\\tname' file unrecoverable 0 None\n"
            "entry 'fixed' file corrected 1 None\n"
            "summary a.kesto 3 1 1 0 0 1 0 1 3\n");
}

// An archive with catalogs: blocks and catalogs are entries of their own
// kinds, and each file a catalog describes has an object after it, with the
// byte ranges of a lost piece.
TEST_F(KestoJson, TestOfSolidBlocksNamesEachFile) {
  std::vector<fixture::SolidNode> nodes(4);
  nodes[0].name = "d/";
  nodes[0].mode = 040755;
  nodes[1].name = "d/a";
  nodes[1].data = fixture::text_like(100, 1);
  nodes[2].name = "big";
  nodes[2].data = fixture::pseudo_random(3000, 2);
  nodes[3].name = "l";
  nodes[3].mode = 0120777;
  nodes[3].target = "d/a";
  const std::vector<fixture::Entry> entries = fixture::solid_entries(nodes, {});
  fixture::Built built = fixture::build_archive(entries);
  const int at = fixture::solid_block_at(entries, 3);  // big's second piece
  ASSERT_GE(at, 0);
  fixture::flip_bit(built.bytes, built.entries[at], built.entries[at].stored_size / 2);
  fixture::write_file(dir_ + "/a.kesto", built.bytes);
  const RunResult r = kesto({"-T", "a.kesto", "--json"});
  EXPECT_EQ(r.status, 3);
  const std::string out = python(
      "import json, sys\n"
      "for line in open(sys.argv[1]):\n"
      "  o = json.loads(line)\n"
      "  if o['type'] == 'entry': print('entry', o['name'], o['kind'], o['outcome'])\n"
      "  elif o['type'] == 'file': print('file', o['name'], o['outcome'], o['lost'])\n"
      "  else: print('summary', o['entries'], o['unrecoverable'], o['files_lost'], o['status'])\n",
      r.out);
  EXPECT_EQ(out,
            "entry ./kesto-block-1 block intact\n"
            "entry ./kesto-catalog catalog intact\n"
            "file d/ ok []\n"
            "file d/a ok []\n"
            "entry ./kesto-block-2 block intact\n"
            "entry ./kesto-block-3 block unrecoverable\n"
            "entry ./kesto-block-4 block intact\n"
            "entry ./kesto-catalog catalog intact\n"
            "file big partial [[1024, 2048]]\n"
            "entry ./kesto-catalog catalog intact\n"
            "file l ok []\n"
            "summary 7 1 1 3\n");
  // -v: a line for each file that came back whole, none for the blocks.
  const RunResult v = kesto({"-T", "a.kesto", "-v"});
  EXPECT_EQ(v.status, 3);
  EXPECT_EQ(v.out.substr(0, v.out.find("kesto: ")), "d/: ok\nd/a: ok\nl: ok\n");
}

}  // namespace
