// Crash safety of the replacement: the tool is killed with SIGKILL at every
// write of a heal, at the commit, before and after the rename (through the
// fault hooks of kesto_heal_faults), and after random delays while the real
// kesto_heal re-encodes a larger archive.  Every time the archive must be
// byte for byte either the old one or the complete new one; only a
// temporary file may be left beside it.  A signal the tool can catch
// (SIGTERM, SIGINT, SIGHUP) leaves not even that.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

using fixture::Bytes;
using fixture::Entry;

class HealCrash : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    path_ = dir_ + "/archive.kesto";
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  // The state after a killed run: the old or the new archive, and nothing
  // beside it but temporary files, which are then removed.
  void expect_old_or_new(const Bytes& old_bytes, const Bytes& new_bytes, const std::string& when) {
    const Bytes now = fixture::read_file(path_);
    EXPECT_TRUE(now == old_bytes || now == new_bytes)
        << when << ": the archive is neither the old nor the new one (" << now.size() << " bytes)";
    for (const std::string& name : fixture::names_with_prefix(dir_, "")) {
      if (name == "archive.kesto" || name == "." || name == "..") continue;
      EXPECT_EQ(name.rfind(".kesto-tmp-", 0), 0u) << when << ": unexpected file " << name;
      std::remove((dir_ + "/" + name).c_str());
    }
  }

  std::string dir_;
  std::string path_;
};

// Six entries of every kind, three of them with bit errors to heal.
Bytes damaged_archive(Bytes* healed) {
  std::vector<Entry> e(6);
  e[0].name = "notes.txt";
  e[0].data = fixture::text_like(5000, 1);
  e[0].compression = 6;
  e[0].poly_id = 0x000b;
  e[1].name = "raw.bin";
  e[1].data = fixture::pseudo_random(3000, 2);
  e[1].poly_id = 0x0017;
  e[2].name = "plain.bin";
  e[2].data = fixture::pseudo_random(700, 3);
  e[3].name = "empty";
  e[3].poly_id = 0x0005;
  e[4].name = "kept";
  e[4].data = fixture::pseudo_random(64, 5);
  e[4].passthrough = true;
  e[5].name = "big.bin";
  e[5].data = fixture::pseudo_random(40000, 6);
  e[5].poly_id = 0x0050;
  const fixture::Built built = fixture::build_archive(e);
  *healed = built.bytes;
  Bytes damaged = built.bytes;
  for (int i : {0, 1, 5}) fixture::flip_per_codeword(damaged, built.entries[i]);
  return damaged;
}

TEST_F(HealCrash, KilledAtEveryWriteTheCommitAndTheRename) {
  Bytes healed;
  const Bytes damaged = damaged_archive(&healed);

  // A full run of the test variant gives the number of its writes.
  fixture::write_file(path_, damaged);
  fixture::RunOptions counting;
  counting.env = {"KESTO_FAULT_COUNT_FILE=" + dir_ + "/counts"};
  fixture::RunResult r = fixture::run_program({KESTO_HEAL_FAULTS_EXE, path_}, counting);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fixture::read_file(path_) == healed);
  const Bytes counts = fixture::read_file(dir_ + "/counts");
  std::remove((dir_ + "/counts").c_str());
  long reads = 0, writes = 0;
  ASSERT_EQ(std::sscanf(std::string(counts.begin(), counts.end()).c_str(), "%ld %ld", &reads, &writes),
            2);
  // Archive header, one write of the entries' bytes (small entries share
  // one job of the pass), end marker.
  EXPECT_EQ(writes, 1 + 1 + 1);

  std::vector<std::string> points;
  for (long n = 1; n <= writes; ++n) points.push_back("KESTO_FAULT_KILL_AT_WRITE=" + std::to_string(n));
  for (const char* at : {"fsync", "rename", "renamed"}) points.push_back(std::string("KESTO_FAULT_KILL_AT=") + at);
  for (const std::string& point : points) {
    fixture::write_file(path_, damaged);
    fixture::RunOptions kill;
    kill.env = {point};
    r = fixture::run_program({KESTO_HEAL_FAULTS_EXE, path_}, kill);
    EXPECT_EQ(r.signal, SIGKILL) << point;
    expect_old_or_new(damaged, healed, point);
    // Killed after the rename the new archive is in place; before it, the old.
    const bool after = point == "KESTO_FAULT_KILL_AT=renamed";
    EXPECT_TRUE(fixture::read_file(path_) == (after ? healed : damaged)) << point;
  }
}

TEST_F(HealCrash, KilledAfterRandomDelaysDuringALongPass) {
  // Large entries re-encoded at t=32, so that the pass takes a while.
  std::vector<Entry> e(32);
  for (size_t i = 0; i < e.size(); ++i) {
    e[i].name = "part" + std::to_string(i);
    e[i].data = fixture::pseudo_random(800000, static_cast<uint32_t>(10 + i));
    e[i].poly_id = 0x0050;
  }
  const Bytes old_bytes = fixture::build_archive(e).bytes;
  fixture::write_file(path_, old_bytes);
  const auto start = std::chrono::steady_clock::now();
  fixture::RunResult r = fixture::run_program({KESTO_HEAL_EXE, path_, "-e", "6"});
  const double full = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes new_bytes = fixture::read_file(path_);
  ASSERT_FALSE(new_bytes == old_bytes);
  std::printf("[ figures  ] full re-encode of %zu B: %.2f s\n", old_bytes.size(), full);

  std::mt19937 rng(20240601);
  // Mostly inside the pass, now and then after the run has ended.
  std::uniform_real_distribution<double> delay(0.0, full * 1.3);
  int saw_old = 0, saw_new = 0;
  for (int round = 0; round < 10; ++round) {
    fixture::write_file(path_, old_bytes);
    const double wait = delay(rng);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(KESTO_HEAL_EXE, KESTO_HEAL_EXE, path_.c_str(), "-e", "6", static_cast<char*>(nullptr));
      _exit(127);
    }
    usleep(static_cast<useconds_t>(wait * 1e6));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const Bytes now = fixture::read_file(path_);
    saw_old += now == old_bytes;
    saw_new += now == new_bytes;
    expect_old_or_new(old_bytes, new_bytes, "after " + std::to_string(wait) + " s");
  }
  std::printf("[ figures  ] 10 kills: %d found the old archive, %d the new one\n", saw_old, saw_new);
}

// A fatal signal while the new archive is being written takes the temporary
// file with it, leaves the archive as it was, and still ends the run.
class HealSignal : public HealCrash, public testing::WithParamInterface<int> {};

TEST_P(HealSignal, RemovesTheTemporaryFile) {
  Bytes healed;
  const Bytes damaged = damaged_archive(&healed);
  fixture::write_file(path_, damaged);
  const std::string go = dir_ + "/go";
  fixture::RunOptions pause;
  pause.env = {"KESTO_FAULT_PAUSE=" + go, "KESTO_FAULT_PAUSE_AT=write"};
  fixture::Background child = fixture::start_background({KESTO_HEAL_FAULTS_EXE, path_}, pause);
  ASSERT_GT(child.pid, 0);
  for (int i = 0; i < 3000 && !fixture::file_exists(go + ".ready"); ++i) usleep(10000);
  ASSERT_TRUE(fixture::file_exists(go + ".ready")) << "the run did not reach its first write";
  EXPECT_EQ(fixture::names_with_prefix(dir_, ".kesto-tmp-").size(), 1u);
  EXPECT_EQ(fixture::stop_background(child, GetParam()), GetParam());
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
  EXPECT_TRUE(fixture::read_file(path_) == damaged);
}

INSTANTIATE_TEST_SUITE_P(Signals, HealSignal, testing::Values(SIGTERM, SIGINT, SIGHUP), fixture::signal_name);

}  // namespace
