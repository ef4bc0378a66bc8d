// Archives on media with unreadable blocks: the test file system of
// support/eio_fs.h, and what the tools do when reads fail with EIO.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eio_fs.h"
#include "support/fixture.h"

namespace {

using fixture::Bytes;

// The file system serves the file's bytes, fails every read that touches a
// chosen range (and only those), and logs each failing read.
TEST(EioFs, ServesBytesAndFailsChosenRanges) {
  SKIP_WITHOUT_FUSE();
  const std::string dir = fixture::make_temp_dir();
  const Bytes bytes = fixture::pseudo_random(64 * 1024, 7);
  fixture::write_file(dir + "/f.bin", bytes);
  eio_fs::EioMount m;
  std::string why;
  ASSERT_TRUE(m.mount(dir + "/f.bin", dir + "/mnt", {{{8192, 12288}}, 0, dir + "/log"}, &why)) << why;

  const int fd = open(m.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t buf[4096];
  ASSERT_EQ(pread(fd, buf, sizeof buf, 4096), 4096);
  EXPECT_EQ(Bytes(buf, buf + 4096), Bytes(bytes.begin() + 4096, bytes.begin() + 8192));
  EXPECT_EQ(pread(fd, buf, 1, 12287), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(pread(fd, buf, 4096, 12288), 4096);
  EXPECT_EQ(pread(fd, buf, 4096, 8000), -1);
  close(fd);
  EXPECT_EQ(open(m.path().c_str(), O_RDWR), -1);

  const auto failed = eio_fs::failed_reads(dir + "/log");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].first, 12287u);
  EXPECT_EQ(failed[0].second, 1u);
  EXPECT_EQ(failed[1].first, 8000u);
  EXPECT_EQ(failed[1].second, 4096u);
  m.unmount();
  EXPECT_EQ(fixture::read_file(dir + "/f.bin"), bytes);
  fixture::remove_tree(dir);
}

// An archive made by kesto -c (with its default recovery record), served
// from the test file system with chosen blocks unreadable.
class KestoUnreadable : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    for (int i = 0; i < 12; ++i)
      file("t/f" + std::to_string(i), fixture::pseudo_random(30000 + 1000 * i, 40 + i));
    ASSERT_EQ(kesto({"-c", "a.kesto", "-1", "t"}).status, 0);
    original_ = fixture::read_file(path("a.kesto"));
    std::string why;
    ASSERT_TRUE(fixture::parse_archive(original_, &raw_, &why)) << why;
  }
  void TearDown() override {
    mount_.unmount();
    fixture::remove_tree(dir_);
  }

  fixture::RunResult kesto(std::vector<std::string> args) {
    return fixture::run_in(dir_, KESTO_EXE, std::move(args));
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void file(const std::string& rel, const Bytes& data) { fixture::write_file_with_dirs(path(rel), data); }
  // Serves a.kesto as mnt/a.kesto with `fail` unreadable.
  void serve(const std::vector<eio_fs::Range>& fail, int delay_ms = 0) {
    std::string why;
    ASSERT_TRUE(mount_.mount(path("a.kesto"), path("mnt"), {fail, delay_ms, path("eio.log")}, &why)) << why;
  }
  // The record entry (the last one).
  const fixture::RawEntry& record() const { return raw_.entries.back(); }

  // -x into a fresh directory: every file that comes out is the original,
  // and the status is 3 when some did not.
  void expect_sound_extraction(const std::string& archive) {
    const std::string into = path("x");
    fixture::remove_tree(into);
    std::filesystem::create_directories(into);
    const fixture::RunResult r = kesto({"-x", archive, "-C", "x"});
    int missing = 0;
    for (int i = 0; i < 12; ++i) {
      const std::string name = "t/f" + std::to_string(i);
      if (!fixture::file_exists(path("x/" + name))) {
        ++missing;
        continue;
      }
      EXPECT_EQ(fixture::read_file(path("x/" + name)), fixture::read_file(path(name))) << name;
    }
    // A damaged span that holds no file (the record's own header) still ends -x with 3.
    EXPECT_TRUE(r.status == 3 || (r.status == 0 && missing == 0)) << r.err;
  }

  std::string dir_;

 public:
  Bytes original_;
  fixture::RawArchive raw_;
  eio_fs::EioMount mount_;
};

std::string unreadable_line(uint64_t from, uint64_t to) {
  return "kesto: mnt/a.kesto: unreadable bytes " + std::to_string(from) + ".." + std::to_string(to) +
         " (Input/output error); read as zeros\n";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

uint64_t block_of(uint64_t offset) { return offset / 4096 * 4096; }

// Where the unreadable block lies, and what must still come back.
struct Place {
  const char* name;
  std::function<uint64_t(const KestoUnreadable&, uint64_t size)> offset;
};

class UnreadableAt : public KestoUnreadable, public testing::WithParamInterface<Place> {};

// One unreadable 4 KiB block: -T names it once, with its byte offsets, tests
// every entry and points to -R; -x gives only true files; -R -o from the read-only file
// system writes the original archive byte for byte, never touching the
// source, and everything extracts from that copy.
TEST_P(UnreadableAt, IsNamedOnceAndRebuiltIntoAnotherFile) {
  SKIP_WITHOUT_FUSE();
  const uint64_t from = block_of(GetParam().offset(*this, original_.size()));
  const uint64_t to = std::min<uint64_t>(from + 4096, original_.size());
  serve({{from, to}});

  // Damage to the record alone leaves every entry intact: -T advises -R and
  // ends with 0, as for zeroed bytes there.
  bool entries_touched = false;
  for (size_t i = 0; i + 1 < raw_.entries.size(); ++i) {
    const fixture::RawEntry& e = raw_.entries[i];
    const uint64_t end = e.offset + e.header.size() + e.name.size() + e.stored.size();
    if (e.offset < to && from < end) entries_touched = true;
  }
  const fixture::RunResult t = kesto({"-T", "mnt/a.kesto"});
  if (!entries_touched) {
    EXPECT_EQ(t.status, 0) << t.out << t.err;
  }
  EXPECT_TRUE(t.status == 0 || t.status == 3) << t.out << t.err;
  EXPECT_NE(t.out.find(" entries: "), std::string::npos) << t.out << t.err;
  EXPECT_NE(t.err.find("run kesto -R mnt/a.kesto"), std::string::npos) << t.err;
  EXPECT_EQ(count(t.err, unreadable_line(from, to)), 1u) << t.err;
  EXPECT_EQ(count(t.err, "unreadable bytes"), 1u) << t.err;

  expect_sound_extraction("mnt/a.kesto");

  const fixture::RunResult r = kesto({"-R", "mnt/a.kesto", "-o", "out.kesto"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("rebuilt; written to out.kesto"), std::string::npos) << r.out;
  EXPECT_EQ(fixture::read_file(path("out.kesto")), original_);
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
  mount_.unmount();
  EXPECT_EQ(fixture::read_file(path("a.kesto")), original_);
  expect_sound_extraction("out.kesto");
}

INSTANTIATE_TEST_SUITE_P(
    Places, UnreadableAt,
    testing::Values(
        Place{"OffsetZero", [](const KestoUnreadable&, uint64_t) { return uint64_t{0}; }},
        Place{"EntryHeader",
              [](const KestoUnreadable& k, uint64_t) { return k.raw_.entries[k.raw_.entries.size() / 2].offset + 40; }},
        Place{"RecordMetadata",
              [](const KestoUnreadable& k, uint64_t) {
                const fixture::RawEntry& rec = k.raw_.entries.back();
                return rec.offset + rec.header.size() + rec.name.size() + 8;
              }},
        Place{"VeryEnd", [](const KestoUnreadable&, uint64_t size) { return size - 1; }}),
    [](const testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A run of 64 unreadable blocks costs a bounded number of failed reads: no
// 4 KiB block is tried twice, and after a few failures in a row the reader
// skips ahead instead of trying each block.  Every block of the run is still
// named, in one line.
TEST_F(KestoUnreadable, RunOfFailuresIsSkippedNotRetried) {
  SKIP_WITHOUT_FUSE();
  const uint64_t from = 16 * 4096, to = from + 64 * 4096;
  serve({{from, to}});
  const fixture::RunResult t = kesto({"-T", "mnt/a.kesto"});
  EXPECT_EQ(t.status, 3) << t.err;
  EXPECT_EQ(count(t.err, "unreadable bytes"), 1u) << t.err;
  // The skips may take a few readable blocks after the run with it, never one before it.
  EXPECT_NE(t.err.find("unreadable bytes " + std::to_string(from) + ".."), std::string::npos) << t.err;

  const auto failed = eio_fs::failed_reads(path("eio.log"));
  std::vector<uint64_t> single;  // the one-block reads of the careful reading
  for (const auto& [offset, size] : failed)
    if (size == 4096) single.push_back(offset);
  std::sort(single.begin(), single.end());
  EXPECT_EQ(std::adjacent_find(single.begin(), single.end()), single.end()) << "a block was read twice";
  EXPECT_LT(failed.size(), 32u) << "failed reads for a run of 64 unreadable blocks";
}

// SIGKILL at any moment of -R -o: the output is absent or complete, never a
// part, and the read-only source is unchanged.  The failing reads are slow,
// so the kills land during the check and the copy.
TEST_F(KestoUnreadable, KillDuringRepairIntoAnotherFile) {
  SKIP_WITHOUT_FUSE();
  const uint64_t bad = block_of(raw_.entries[3].offset + 200);
  serve({{bad, bad + 4096}, {bad + 40960, bad + 45056}}, 40);
  int absent = 0, complete = 0;
  for (int wait_ms = 0; wait_ms <= 200; wait_ms += 20) {
    std::remove(path("out.kesto").c_str());
    fixture::Background child = fixture::start_background(
        {KESTO_EXE, "-R", path("mnt/a.kesto"), "-o", path("out.kesto"), "-q"});
    ASSERT_GT(child.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    fixture::stop_background(child);
    if (!fixture::file_exists(path("out.kesto"))) {
      ++absent;
    } else {
      ++complete;
      EXPECT_EQ(fixture::read_file(path("out.kesto")), original_) << "killed after " << wait_ms << " ms";
    }
    for (const std::string& temp : fixture::names_with_prefix(dir_, ".kesto-tmp-"))
      std::remove(path(temp).c_str());
  }
  EXPECT_GT(absent + complete, 0);
  const fixture::RunResult r = kesto({"-R", "mnt/a.kesto", "-o", "out.kesto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fixture::read_file(path("out.kesto")), original_);
  mount_.unmount();
  EXPECT_EQ(fixture::read_file(path("a.kesto")), original_);
}

}  // namespace
