// In-process tests of the kesto command line: the values the options give
// (the refusals and their exact messages are in the end-to-end table of
// KestoE2E.CommandLineErrors, which runs the executable).
#include <cstring>
#include <string>
#include <vector>

#include <sched.h>

#include <gtest/gtest.h>

#include "kesto/cli.h"
#include "kesto/walk.h"
#include "support/fixture.h"

namespace {

struct Parsed {
  int status;
  KestoOptions opts;
  std::string directory;  // a copy: opts.directory points into the arguments
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kesto");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p{};
  p.status = parse_kesto_args(static_cast<int>(args.size()), argv.data(), &p.opts);
  // Only the scalar fields and a copy of the directory are compared; the
  // operand array and opts.directory point into args.
  if (p.opts.directory) p.directory = p.opts.directory;
  free_kesto_options(&p.opts);
  return p;
}

TEST(KestoCli, NewOptionsGiveTheirValues) {
  const int cpus = usable_cpu_count();
  const struct {
    std::vector<std::string> args;
    int mode, threads, quiet, record_percent;
    const char* directory;
  } cases[] = {
      {{"-T", "a.kesto"}, 'T', cpus, 0, 5, "."},
      {{"-T", "a.kesto", "-j", "1"}, 'T', 1, 0, 5, "."},
      {{"-x", "a.kesto", "-j16", "-q"}, 'x', 16, 1, 5, "."},
      {{"-t", "--threads=1024", "--quiet", "a.kesto"}, 't', 1024, 1, 5, "."},
      {{"-c", "a.kesto", "--threads", "3", "x"}, 'c', 3, 0, 5, "."},
      {{"-c", "a.kesto", "-r", "0", "-C", "src", "x"}, 'c', cpus, 0, 0, "src"},
      {{"-c", "a.kesto", "-r100", "x"}, 'c', cpus, 0, 100, "."},
      {{"-P", "a.kesto", "-r", "12"}, 'P', cpus, 0, 12, "."},
      {{"--protect", "a.kesto"}, 'P', cpus, 0, 5, "."},
      {{"--repair", "a.kesto", "-j", "2"}, 'R', 2, 0, 5, "."},
      {{"-R", "a.kesto"}, 'R', cpus, 0, 5, "."},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    const std::string what = testing::PrintToString(c.args);
    ASSERT_EQ(p.status, 0) << what;
    EXPECT_EQ(p.opts.mode, c.mode) << what;
    EXPECT_EQ(p.opts.threads, c.threads) << what;
    EXPECT_EQ(p.opts.quiet, c.quiet) << what;
    EXPECT_EQ(p.opts.record_percent, c.record_percent) << what;
    EXPECT_EQ(p.directory, c.directory) << what;
  }
}

TEST(KestoCli, StandardInputIsAnArchiveForReadingModes) {
  for (const char* mode : {"-t", "-T", "-x"}) {
    std::vector<std::string> args = {mode, "-"};
    args.insert(args.begin(), "kesto");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    KestoOptions opts{};
    EXPECT_EQ(parse_kesto_args(static_cast<int>(argv.size()), argv.data(), &opts), 0) << mode;
    EXPECT_STREQ(opts.archive_path, "-") << mode;
    free_kesto_options(&opts);
  }
}

// The default thread count follows the affinity mask, not the machine's
// CPU count: a process pinned to one CPU (taskset -c 0) gets one thread.
TEST(KestoCli, DefaultThreadCountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(usable_cpu_count(), CPU_COUNT(&saved));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const int pinned = usable_cpu_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(parse({"-T", "a.kesto"}).opts.threads, CPU_COUNT(&saved));
}

// The lists of --files-from and --exclude-from: names follow the typed
// operands, one a line or (--null) one per NUL byte, empty items skipped;
// patterns are lines whatever --null says, as tar reads them.
TEST(KestoCli, ListFilesGiveOperandsAndPatterns) {
  const std::string dir = fixture::make_temp_dir();
  const auto write = [&](const char* leaf, const std::string& text) {
    fixture::write_file(dir + "/" + leaf, fixture::Bytes(text.begin(), text.end()));
    return dir + "/" + leaf;
  };
  const std::string lines = write("lines", "a b\n\nsub/c\n");
  const std::string nul = write("nul", std::string("new\nline\0\0x\0", 12));
  const std::string patterns = write("patterns", std::string("*.o\n\nbuild\0ignored\n", 19));
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> operands, excludes;
  } cases[] = {
      {{"-c", "a.kesto", "typed", "--files-from", lines}, {"typed", "a b", "sub/c"}, {}},
      {{"-c", "a.kesto", "--null", "--files-from=" + nul}, {"new\nline", "x"}, {}},
      {{"-x", "a.kesto", "--files-from", nul, "--null"}, {"new\nline", "x"}, {}},
      {{"-c", "a.kesto", "x", "--exclude", "*~", "-X", patterns, "--null"},
       {"x"},
       {"*~", "*.o", std::string("build\0ignored", 13)}},
      {{"-c", "a.kesto", "--files-from", "/dev/null"}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "kesto");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    KestoOptions opts{};
    const std::string what = testing::PrintToString(c.args);
    ASSERT_EQ(parse_kesto_args(static_cast<int>(argv.size()), argv.data(), &opts), 0) << what;
    EXPECT_EQ(std::vector<std::string>(opts.operands, opts.operands + opts.operand_count), c.operands)
        << what;
    EXPECT_EQ(opts.excludes, c.excludes) << what;
    free_kesto_options(&opts);
  }
  fixture::remove_tree(dir);
}

// Which names --exclude leaves out, as tar matches its exclude patterns
// (the end-to-end test holds the walk to tar's own choice on a tree).
TEST(KestoCli, ExcludePatternsMatchAnyTailOfTheName) {
  const struct {
    const char* pattern;
    const char* name;
    int excluded;
  } cases[] = {
      {"*.o", "a.o", 1},       {"*.o", "src/a.o", 1},     {"a.o", "src/a.o", 1},
      {"src", "src/", 1},      {"src", "src/a.o", 1},     {"src/a", "src/a/b", 1},
      {"*/a.o", "src/a.o", 1}, {"s*o", "src/a.o", 1},     {"src/", "src/", 0},
      {"rc", "src/a.o", 0},    {"a", "src/ab", 0},        {"\\*.o", "x.o", 0},
      {"\\*.o", "*.o", 1},     {"[ab].c", "d/b.c", 1},    {".c", "d/b.c", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(walk_excluded({c.pattern}, c.name), c.excluded) << c.pattern << " on " << c.name;
  EXPECT_EQ(walk_excluded({}, "anything"), 0);
}

}  // namespace
