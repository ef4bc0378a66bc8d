// I/O faults of a heal: writes that fail part-way (RLIMIT_FSIZE) at each
// step of the output, a full file system (a small tmpfs, where mounting is
// allowed), a read error on the archive, and an archive truncated or
// replaced by another program between the scan and the pass (through the
// fault hooks of kesto_heal_faults).  Each ends with its message and status
// and leaves the target as it was, without a temporary file.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/no_loss.h"

namespace {

using fixture::Bytes;
using fixture::Entry;
using fixture::RunResult;

class HealIoFault : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    path_ = dir_ + "/archive.kesto";
    std::vector<Entry> e(3);
    e[0].name = "first";
    e[0].data = fixture::text_like(20000, 1);
    e[0].compression = 6;
    e[0].poly_id = 0x000b;
    e[1].name = "second";
    e[1].data = fixture::pseudo_random(50000, 2);
    e[1].poly_id = 0x0050;
    e[2].name = "third";
    e[2].data = fixture::pseudo_random(3000, 3);
    built_ = fixture::build_archive(e);
    fixture::write_file(path_, built_.bytes);
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  // Runs a program on the archive in place; the no-loss check must hold.
  RunResult run(const std::string& exe, const std::vector<std::string>& extra,
                const fixture::RunOptions& options = {}) {
    std::vector<std::string> args{exe, path_};
    args.insert(args.end(), extra.begin(), extra.end());
    return fixture::run_in_place_checked(args, path_, options);
  }

  std::string dir_;
  std::string path_;
  fixture::Built built_;
};

TEST_F(HealIoFault, WriteFailsAtEachStepOfTheOutput) {
  // The size of the complete output, from a run without a limit.
  const std::string full = dir_ + "/full.kesto";
  ASSERT_EQ(fixture::run_program({KESTO_HEAL_EXE, path_, "-e", "0", "-o", full}).status, 0);
  const long long size = static_cast<long long>(fixture::read_file(full).size());
  std::remove(full.c_str());

  const std::string write_error = "kesto_heal: cannot write " + path_ + "\n";
  const struct {
    long long limit;
    std::string err;
  } cases[] = {
      {0, write_error},            // the archive header
      {20, write_error},           // the archive header, part-way
      {100, write_error},          // the first entry header
      {size / 2, write_error},     // inside the second entry
      {size - 2, "kesto_heal: cannot finish " + path_ + ": File too large\n"},  // the end marker
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    fixture::RunOptions limited;
    limited.file_size_limit = c.limit;
    limited.ignore_sigxfsz = true;
    const RunResult r = run(KESTO_HEAL_EXE, {"-e", "0"}, limited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fixture::read_file(path_) == built_.bytes);
  }
}

// Small entries are written together, yet a write that fails inside one
// of them reports what a run entry by entry reports: the messages of the
// entries before it and of the entry itself, then the write failure, and
// nothing of the entries after it.
TEST_F(HealIoFault, WriteFailureInsideEntriesWrittenTogetherStopsAtThatEntry) {
  std::vector<Entry> e(3);
  for (int i = 0; i < 3; ++i) {
    e[i].name = std::string("entry") + static_cast<char>('a' + i);
    e[i].data = fixture::pseudo_random(4000, 10 + i);
    e[i].poly_id = 0x0050;
  }
  fixture::Built built = fixture::build_archive(e);
  for (int i : {0, 1, 2}) {
    const fixture::Placed& p = built.entries[i];
    for (int b = 0; b < 9; ++b) fixture::flip_bit(built.bytes, p, 100 + b, b % 8);  // beyond t = 8
  }
  fixture::write_file(path_, built.bytes);
  auto failed = [&](const std::string& name) {
    return "kesto_heal: " + name + ": BCH decode failed (more than t=8 bit errors for poly 0050); "
           "entry kept unchanged\n";
  };
  fixture::RunOptions limited;
  limited.ignore_sigxfsz = true;
  limited.file_size_limit = static_cast<long long>(built.entries[1].stored_offset + 10);
  for (const std::string& exe : {std::string(KESTO_HEAL_EXE), std::string(KESTO_HEAL_FAULTS_EXE)}) {
    SCOPED_TRACE(exe);
    const RunResult r = run(exe, {"-e", "6"}, limited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, failed("entrya") + failed("entryb") + "kesto_heal: cannot write " + path_ + "\n");
    EXPECT_TRUE(fixture::read_file(path_) == built.bytes);
  }
}

// A small tmpfs over a directory, unmounted at the end; skipped where the
// sandbox does not let the test mount one.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, const char* size) : dir_(dir) {
    mounted_ = geteuid() == 0 &&
               mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount(dir_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(HealIoFault, FullFileSystem) {
  const std::string small = dir_ + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  // Room for the archive but not for a second copy of it.
  const std::string room = std::to_string(built_.bytes.size() * 3 / 2 / 1024) + "k";
  SmallFileSystem fs(small, room.c_str());
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
  const std::string inside = small + "/archive.kesto";
  fixture::write_file(inside, built_.bytes);
  ASSERT_TRUE(fixture::read_file(inside) == built_.bytes);

  const RunResult r = fixture::run_program({KESTO_HEAL_EXE, inside, "-e", "1"});
  fixture::HealRun heal;
  heal.source = inside;
  heal.source_before = built_.bytes;
  heal.target = inside;
  heal.status = r.status;
  EXPECT_TRUE(fixture::check_no_loss(heal)) << r.err;
  EXPECT_EQ(r.status, 2);
  // The stream's buffer may hold the failing bytes until the flush.
  EXPECT_TRUE(r.err == "kesto_heal: cannot write " + inside + "\n" ||
              r.err == "kesto_heal: cannot finish " + inside + ": No space left on device\n")
      << r.err;
  EXPECT_TRUE(fixture::read_file(inside) == built_.bytes);
}

TEST_F(HealIoFault, ReadErrorOnTheArchive) {
  // Reads of the locked archive by the pass: the 80 header bytes of the
  // first entry, its name, its stored bytes, and so on.
  const struct {
    int read;
    std::string err;
  } cases[] = {
      {1, "kesto_heal: cannot read entry header at 16\n"},
      {2, "kesto_heal: cannot read entry header at 16\n"},
      {3, "kesto_heal: truncated data for first\n"},
      {4, "kesto_heal: cannot read entry header at " +
              std::to_string(built_.entries[1].header_offset) + "\n"},
      {6, "kesto_heal: truncated data for second\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    fixture::RunOptions fault;
    fault.env = {"KESTO_FAULT_READ_FAIL_AT=" + std::to_string(c.read)};
    const RunResult r = run(KESTO_HEAL_FAULTS_EXE, {"-e", "0"}, fault);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fixture::read_file(path_) == built_.bytes);
  }
}

// Starts the test variant paused between its scan and its pass, lets
// `change` act on the archive, and lets the run go on.
RunResult paused_run(const std::string& dir, const std::string& path,
                     const std::function<void()>& change) {
  const std::string go = dir + "/go";
  fixture::RunOptions pause;
  pause.env = {"KESTO_FAULT_PAUSE=" + go};
  RunResult result;
  std::thread runner(
      [&] { result = fixture::run_program({KESTO_HEAL_FAULTS_EXE, path, "-e", "0"}, pause); });
  for (int i = 0; i < 3000 && !fixture::file_exists(go + ".ready"); ++i) usleep(10000);
  EXPECT_TRUE(fixture::file_exists(go + ".ready")) << "the run did not reach its pause";
  change();
  fixture::write_file(go, Bytes{});
  runner.join();
  std::remove(go.c_str());
  std::remove((go + ".ready").c_str());
  return result;
}

TEST_F(HealIoFault, ArchiveTruncatedBetweenScanAndPass) {
  const fixture::Placed& second = built_.entries[1];
  const Bytes truncated(built_.bytes.begin(),
                        built_.bytes.begin() + static_cast<long>(second.stored_offset + 100));
  const RunResult r = paused_run(dir_, path_, [&] {
    // Another program cuts the file short in place (the same inode).
    ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(truncated.size())), 0);
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "kesto_heal: truncated data for second\n");
  EXPECT_TRUE(fixture::read_file(path_) == truncated);
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
}

TEST_F(HealIoFault, ArchiveReplacedBetweenScanAndPass) {
  std::vector<Entry> other(1);
  other[0].name = "written-by-another-program";
  other[0].data = fixture::pseudo_random(900, 9);
  other[0].poly_id = 0x000e;
  const Bytes newer = fixture::build_archive(other).bytes;
  fixture::write_file(dir_ + "/newer.kesto", newer);
  const RunResult r = paused_run(dir_, path_, [&] {
    ASSERT_EQ(std::rename((dir_ + "/newer.kesto").c_str(), path_.c_str()), 0);
  });
  // The run holds its lock on the old, unlinked file; its result must not
  // be renamed over the other program's archive.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto_heal: " + path_ + " is locked by another process; healing refused\n");
  EXPECT_TRUE(fixture::read_file(path_) == newer) << "the other program's archive was overwritten";
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
}

}  // namespace
