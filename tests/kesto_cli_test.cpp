// In-process tests of the kesto command line: the values the options give
// (the refusals and their exact messages are in the end-to-end table of
// KestoE2E.CommandLineErrors, which runs the executable).
#include <cstring>
#include <string>
#include <vector>

#include <sched.h>

#include <gtest/gtest.h>

#include "kesto/cli.h"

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

}  // namespace
