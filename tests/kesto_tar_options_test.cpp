// --exclude, --exclude-from, --files-from (with --null) and
// --one-file-system against GNU tar: the same options on the same tree
// must store the same set of names.  tar's archive is read with Python's
// tarfile module, kesto's through -t --json.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

using fixture::Bytes;
using fixture::RunResult;

constexpr const char* COMPARE =
    "import json, sys, tarfile\n"
    "tar = {m.name + ('/' if m.isdir() else '') for m in tarfile.open(sys.argv[1])}\n"
    "kesto = {json.loads(line)['name'] for line in open(sys.argv[2], encoding='utf-8')}\n"
    "if tar == kesto: print('same', len(tar))\n"
    "else: print('tar only', sorted(tar - kesto), 'kesto only', sorted(kesto - tar))\n";

class KestoTarOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    for (const char* d : {"t", "t/a", "t/a/sub", "t/b", "t/build", "t/build/deep"})
      ASSERT_EQ(mkdir((dir_ + "/" + d).c_str(), 0755), 0);
    for (const char* f : {"t/a/x.o", "t/a/y.c", "t/a/sub/z.o", "t/a/sub/keep.txt", "t/b/sp ace.o",
                          "t/b/new\nline.c", "t/b/caf\xc3\xa9.txt", "t/b/raw\xff.o", "t/build/out.bin",
                          "t/build/deep/f", "t/.hidden.o"})
      fixture::write_file(dir_ + "/" + f, {'x'});
    ASSERT_EQ(symlink("a", (dir_ + "/t/l").c_str()), 0);
    ASSERT_EQ(link((dir_ + "/t/a/y.c").c_str(), (dir_ + "/t/h").c_str()), 0);
  }
  void TearDown() override {
    umount2((dir_ + "/t/m").c_str(), MNT_DETACH);  // the mount of a failed test, if any
    fixture::remove_tree(dir_);
  }

  RunResult run(std::vector<std::string> argv) {
    fixture::RunOptions options;
    options.cwd = dir_;
    return fixture::run_program(argv, options);
  }
  void write(const std::string& leaf, const std::string& text) {
    fixture::write_file(dir_ + "/" + leaf, Bytes(text.begin(), text.end()));
  }

  // "same N" when tar and kesto store the same N names with `options` and
  // `operands`, else the names that differ.
  std::string compare(const std::vector<std::string>& options,
                      const std::vector<std::string>& operands) {
    std::vector<std::string> tar = {"tar", "-cf", "x.tar"};
    std::vector<std::string> kesto = {KESTO_EXE, "-c", "x.kesto", "-q"};
    for (const std::string& o : options) {
      tar.push_back(o);
      kesto.push_back(o);
    }
    for (const std::string& o : operands) {
      tar.push_back(o);
      kesto.push_back(o);
    }
    const RunResult t = run(tar);
    EXPECT_EQ(t.status, 0) << t.err;
    const RunResult k = run(kesto);
    EXPECT_EQ(k.status, 0) << k.err;
    const RunResult listed = run({KESTO_EXE, "-t", "x.kesto", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    write("x.json", listed.out);
    const RunResult r = run({"python3", "-c", COMPARE, "x.tar", "x.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    unlink((dir_ + "/x.tar").c_str());
    unlink((dir_ + "/x.kesto").c_str());
    return r.out;
  }

  std::string dir_;
};

struct ExcludeCase {
  const char* name;
  std::vector<std::string> options;
};

class KestoTarExclude : public KestoTarOptions, public ::testing::WithParamInterface<ExcludeCase> {};

TEST_P(KestoTarExclude, StoresWhatTarStores) {
  write("patterns", "*.c\n\nbuild\n");
  const std::string out = compare(GetParam().options, {"t"});
  ASSERT_EQ(out.substr(0, 5), "same ") << out;
  EXPECT_LT(std::stoi(out.substr(5)), 19) << "the patterns left nothing out of the 19 nodes";
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, KestoTarExclude,
    ::testing::Values(ExcludeCase{"suffix", {"--exclude", "*.o"}},
                      ExcludeCase{"directory_name", {"--exclude=build"}},
                      ExcludeCase{"inner_path", {"--exclude", "a/sub"}},
                      ExcludeCase{"star_crosses_slash", {"--exclude", "t*z.o"}},
                      ExcludeCase{"bracket_and_two", {"--exclude", "[xy].*", "--exclude", "b"}},
                      ExcludeCase{"from_the_operand", {"--exclude", "t/a"}},
                      ExcludeCase{"hidden_and_question", {"--exclude", ".hidden.?"}},
                      ExcludeCase{"not_utf8", {"--exclude", "raw\xff*"}},
                      ExcludeCase{"exclude_from", {"-X", "patterns"}},
                      ExcludeCase{"exclude_from_long", {"--exclude-from", "patterns", "--exclude", "l"}}),
    [](const auto& info) { return std::string(info.param.name); });

// -x and -t leave out the entries that tar -x leaves out with the same patterns.
TEST_F(KestoTarOptions, ExtractAndListExcludeAsTarExtracts) {
  ASSERT_EQ(run({"tar", "-cf", "x.tar", "t"}).status, 0);
  ASSERT_EQ(run({KESTO_EXE, "-c", "x.kesto", "-q", "t"}).status, 0);
  const std::vector<std::string> patterns = {"--exclude", "*.o", "--exclude", "sub", "--exclude", "t/l"};
  std::vector<std::string> tar = {"tar", "-xf", "x.tar", "-C", "by-tar"};
  std::vector<std::string> kesto = {KESTO_EXE, "-x", "x.kesto", "-C", "by-kesto"};
  std::vector<std::string> list = {KESTO_EXE, "-t", "x.kesto", "--json"};
  for (const std::string& p : patterns) {
    tar.push_back(p);
    kesto.push_back(p);
    list.push_back(p);
  }
  ASSERT_EQ(mkdir((dir_ + "/by-tar").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/by-kesto").c_str(), 0755), 0);
  const RunResult t = run(tar), k = run(kesto);
  ASSERT_EQ(t.status, 0) << t.err;
  ASSERT_EQ(k.status, 0) << k.err;
  const RunResult a = run({"sh", "-c", "cd by-tar && find . | sort"});
  const RunResult b = run({"sh", "-c", "cd by-kesto && find . | sort"});
  EXPECT_EQ(b.out, a.out);
  EXPECT_EQ(a.out.find(".o\n"), std::string::npos) << a.out;
  const RunResult l = run(list);
  EXPECT_EQ(l.status, 0) << l.err;
  const RunResult nodes = run({"sh", "-c", "cd by-tar && find . -mindepth 1 -printf x"});
  EXPECT_EQ(std::count(l.out.begin(), l.out.end(), '\n'), static_cast<long>(nodes.out.size())) << l.out;
}

// A trailing "/" in a pattern matches nothing, for tar as for kesto.
TEST_F(KestoTarOptions, PatternWithTrailingSlashLeavesNothingOut) {
  EXPECT_EQ(compare({"--exclude", "sub/"}, {"t"}), "same 19\n");
}

TEST_F(KestoTarOptions, FilesFromWithNullAsFindPrintsThem) {
  const RunResult found = run({"find", "t", "(", "-name", "*.o", "-o", "-name", "*line*", "-o",
                               "-name", "build", ")", "-print0"});
  ASSERT_EQ(found.status, 0) << found.err;
  write("list", found.out);
  EXPECT_EQ(compare({"--null", "--files-from", "list"}, {}), "same 10\n");
  // Lines, and names given on the command line besides.
  write("lines", "t/a/sub\n\nt/b/sp ace.o\n");
  EXPECT_EQ(compare({"--files-from", "lines"}, {"t/l"}), "same 5\n");
}

// A file system mounted inside the tree: its mount point is stored, its
// content is not.
TEST_F(KestoTarOptions, OneFileSystemStoresTheMountPointOnly) {
  const std::string m = dir_ + "/t/m";
  ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
  if (geteuid() != 0 || mount("kesto-test", m.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  fixture::write_file(m + "/inside", {'x'});
  ASSERT_EQ(mkdir((m + "/sub").c_str(), 0755), 0);
  EXPECT_EQ(compare({"--one-file-system"}, {"t"}), "same 20\n");
  EXPECT_EQ(compare({}, {"t"}), "same 22\n");
  const RunResult k = run({KESTO_EXE, "-c", "x.kesto", "-q", "--one-file-system", "t"});
  EXPECT_EQ(k.status, 0);
  EXPECT_EQ(k.err, "kesto: t/m: is on another file system; its content is not stored\n");
  // The operand's own file system is the reference: the mount walked alone is whole.
  EXPECT_EQ(compare({"--one-file-system"}, {"t/m"}), "same 3\n");
}

// -v: -c names each node as it is stored and -x each as it is extracted,
// the names tar -v prints for the same tree (the names tar would escape
// otherwise than kesto are left out).
TEST_F(KestoTarOptions, VerboseNamesAreTarsNames) {
  const std::vector<std::string> plain = {"--exclude", "*line*", "--exclude", "raw*"};
  std::vector<std::string> tar = {"tar", "-cvf", "x.tar"}, kesto = {KESTO_EXE, "-c", "x.kesto", "-q", "-v"};
  for (const std::string& o : plain) {
    tar.push_back(o);
    kesto.push_back(o);
  }
  tar.push_back("t");
  kesto.push_back("t");
  const RunResult t = run(tar), c = run(kesto);
  ASSERT_EQ(t.status, 0) << t.err;
  ASSERT_EQ(c.status, 0) << c.err;
  const auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted_lines(c.out), sorted_lines(t.out));
  EXPECT_EQ(c.out.find("t/\nt/.hidden.o\nt/a/\n"), 0u) << c.out;  // walk order
  ASSERT_EQ(mkdir((dir_ + "/out").c_str(), 0755), 0);
  const RunResult x = run({KESTO_EXE, "-x", "x.kesto", "-v", "-C", "out"});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out, c.out);
}

}  // namespace
