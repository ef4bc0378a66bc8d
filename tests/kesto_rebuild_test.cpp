// Lost blocks rebuilt in memory from the recovery record, through the
// executables: -T and -x read an archive (one entry per file, or solid blocks
// and catalogs) whose blocks are zeroed or flipped beyond the BCH code (in
// entries, in entry headers, in the archive header, in the record itself),
// get every file back byte for byte without writing
// to the archive, count the entries "rebuilt from the record in memory" and
// exit 0; damage beyond the record's reach is named and ends with status 3.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/recovery.h"
#include "support/eio_fs.h"
#include "support/fixture.h"

namespace {

using fixture::Bytes;
using fixture::RunResult;

// Blocks are counted from byte 0 of the archive, record included, so offset / BLOCK * BLOCK is the
// start of the block that holds an offset: 10000 lies in block 2, which starts at 8192.
constexpr uint64_t BLOCK = 4096;

// Each test starts from a fresh archive of d/, damages a copy of good_, writes that copy over
// a.kesto and compares what kesto extracts with d/ itself. raw_, record_offset_ and geo_ describe
// the undamaged archive and tell the tests where to strike. The members are public because the
// Damage functions reach them through a KestoRebuild reference, which protected access would not
// allow.
class KestoRebuild : public testing::Test {
 public:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    archive_ = dir_ + "/a.kesto";
    // About 2.5 MiB: small files several to a block, and one file of many
    // blocks and stripes.
    for (int i = 0; i < 24; ++i)
      file("d/bin" + std::to_string(i), fixture::pseudo_random(30000 + 977 * i, 100 + i));
    for (int i = 0; i < 8; ++i) file("d/text" + std::to_string(i), fixture::text_like(90000, 200 + i));
    file("d/large", fixture::pseudo_random(1200000, 7));
    file("d/tiny", fixture::text_like(10, 8));
    make({"--no-solid"});
  }
  // The archive of d/ in a layout: one entry per file, or solid blocks.
  void make(const std::vector<std::string>& layout) {
    // The layout options go between the archive's name and d, the tree to pack. The function
    // returns void because the ASSERT macros leave it with a plain return.
    std::vector<std::string> args = {"-c", "a.kesto"};
    args.insert(args.end(), layout.begin(), layout.end());
    args.push_back("d");
    const RunResult r = kesto(args);
    ASSERT_EQ(r.status, 0) << r.err;
    good_ = fixture::read_file(archive_);
    // A test may call make() again for another layout, so the parse starts from an empty
    // RawArchive and no entry of the earlier layout can remain.
    raw_ = fixture::RawArchive{};
    ASSERT_TRUE(fixture::parse_archive(good_, &raw_));
    // The record is taken to be the last entry, so its offset is also the length of the data it
    // protects.
    record_offset_ = raw_.entries.back().offset;
    // No -r is passed to -c above, so the 5 here has to agree with the default percentage.
    // Otherwise geo_ would describe other stripes and parity counts than those in the file.
    ASSERT_EQ(recovery_plan(record_offset_, 5, &geo_), 0);
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  RunResult kesto(std::vector<std::string> args) { return fixture::run_in(dir_, KESTO_EXE, std::move(args)); }
  void file(const std::string& rel, const Bytes& data) { fixture::write_file_with_dirs(dir_ + "/" + rel, data); }
  // Only the end is clamped, so from must not exceed the size. With 10000 bytes, zeroing 4096 from
  // 8192 stops after the 1808 bytes that are left.
  static void zero(Bytes& b, uint64_t from, uint64_t length) {
    std::fill(b.begin() + static_cast<long>(from),
              b.begin() + static_cast<long>(std::min<uint64_t>(from + length, b.size())), 0);
  }
  // The entry (not the record) whose header starts at or before offset.
  const fixture::RawEntry& entry_at(uint64_t offset) const {
    // The entries are scanned in file order and the last match wins. An offset before the first
    // entry, in the archive header, gives the first entry. The reference points into raw_ and
    // lasts until make() replaces it.
    const fixture::RawEntry* found = &raw_.entries.front();
    for (const fixture::RawEntry& e : raw_.entries)
      if (e.offset <= offset && e.name != RECOVERY_ENTRY_NAME) found = &e;
    return *found;
  }
  // -x into a fresh directory; the extracted tree is compared with d/.
  RunResult extract(const std::string& into, std::vector<std::string> more = {}) {
    // Files left by an earlier case could hide one that this run failed to write, so the directory
    // is emptied first.
    std::filesystem::remove_all(dir_ + "/" + into);
    std::filesystem::create_directories(dir_ + "/" + into);
    std::vector<std::string> args = {"-x", "a.kesto", "-C", into};
    args.insert(args.end(), more.begin(), more.end());
    return kesto(args);
  }
  void expect_same_tree(const std::string& into, const std::string& what) {
    // The walk goes over the source tree, so a file that was not extracted counts as a difference,
    // while an additional file in the output goes unnoticed. It does not descend into
    // subdirectories; d/ is flat.
    for (const auto& f : std::filesystem::directory_iterator(dir_ + "/d")) {
      const std::string name = f.path().filename().string();
      EXPECT_TRUE(fixture::read_file(dir_ + "/" + into + "/d/" + name) == fixture::read_file(f.path().string()))
          << what << ": d/" << name;
    }
  }

  std::string dir_, archive_;
  Bytes good_;
  fixture::RawArchive raw_;
  uint64_t record_offset_ = 0;
  RecoveryGeometry geo_{};
};

// The list of cases is built once but applied to both layouts. apply therefore gets the fixture
// when it is called and reads the current raw_ and geo_, instead of capturing offsets that make()
// would outdate.
struct Damage {
  std::string what;
  std::function<void(const KestoRebuild&, Bytes&)> apply;
};

TEST_F(KestoRebuild, LostBlocksWithinReachAreRebuiltInMemory) {
  std::vector<Damage> cases;
  for (unsigned seed : {1u, 2u, 3u})
    cases.push_back({"ten zeroed blocks anywhere, seed " + std::to_string(seed), [seed](const KestoRebuild&, Bytes& b) {
                       std::mt19937 rng(seed);
                       // Only whole blocks are drawn: 10000 bytes give block 0 or 1. A block may
                       // be drawn twice, so ten is the upper limit.
                       for (int i = 0; i < 10; ++i) zero(b, rng() % (b.size() / BLOCK) * BLOCK, BLOCK);
                     }});
  cases.push_back({"the block of an entry header", [](const KestoRebuild& t, Bytes& b) {
                     zero(b, t.raw_.entries[5].offset / BLOCK * BLOCK, BLOCK);
                   }});
  cases.push_back({"the blocks of two neighbouring headers", [](const KestoRebuild& t, Bytes& b) {
                     // Two small neighbouring entries may have their headers in the same block,
                     // which is then simply zeroed twice.
                     for (int i : {9, 10}) zero(b, t.raw_.entries[i].offset / BLOCK * BLOCK, BLOCK);
                   }});
  cases.push_back({"the archive header", [](const KestoRebuild&, Bytes& b) { zero(b, 0, BLOCK); }});
  // The run is not aligned to blocks, so it can cut into one at either end. For 2400000 bytes it
  // covers 800000 to 823999, which touches the seven blocks 195 to 201.
  cases.push_back({"a contiguous 1 % run", [](const KestoRebuild&, Bytes& b) { zero(b, b.size() / 3, b.size() / 100); }});
  cases.push_back({"a block flipped beyond the code", [](const KestoRebuild& t, Bytes& b) {
                     const fixture::RawEntry& e = t.raw_.entries[3];
                     // The mask flips four bits in each of 200 bytes, 800 in all. XOR with a
                     // nonzero mask changes every byte it meets, whereas zeroing leaves zeros as
                     // they were.
                     for (uint64_t i = 0; i < 200; ++i) b[e.offset + 200 + i] ^= 0x5a;
                   }});
  cases.push_back({"blocks of the large file in every stripe", [](const KestoRebuild& t, Bytes& b) {
                     // Stays 0 if no entry bears the file's own name, and the run below then
                     // starts at block 1.
                     uint64_t at = 0;
                     for (const fixture::RawEntry& e : t.raw_.entries)
                       if (e.name == "d/large") at = e.offset;
                     // Block b belongs to stripe b % stripes, so as many consecutive blocks as
                     // there are stripes cost each stripe one block. With 4 stripes and a start in
                     // block 10, blocks 11 to 14 fall in stripes 3, 0, 1 and 2.
                     for (uint32_t s = 0; s < t.geo_.stripes; ++s) zero(b, (at / BLOCK + 1 + s) * BLOCK, BLOCK);
                   }});
  cases.push_back({"as many blocks of one stripe as it has parity", [](const KestoRebuild& t, Bytes& b) {
                     // This is the exact limit of what stripe 1 can lose. With 4 stripes and 3
                     // parity blocks the lost blocks are 1, 5 and 9;
                     // BeyondReachTheLostEntriesAreNamed takes one more.
                     for (uint32_t i = 0; i < recovery_stripe_parity(&t.geo_, 1); ++i)
                       zero(b, (uint64_t(i) * t.geo_.stripes + 1) * BLOCK, BLOCK);
                   }});
  for (const auto& layout : {std::vector<std::string>{"--no-solid"}, std::vector<std::string>{"-B", "256KiB"}}) {
  make(layout);
  for (const Damage& c : cases) {
    // The layouts are told apart by their number of arguments: --no-solid is one, -B with its size
    // is two.
    const std::string what = c.what + (layout.size() == 1 ? ", one entry per file" : ", solid blocks");
    Bytes bad = good_;
    c.apply(*this, bad);
    // Zeroing bytes that are already zero would change nothing, and the checks below would then
    // say nothing about rebuilding.
    ASSERT_FALSE(bad == good_) << what;
    fixture::write_file(archive_, bad);
    const RunResult t = kesto({"-T", "a.kesto"});
    EXPECT_EQ(t.status, 0) << what << ": " << t.out << t.err;
    // raw_ lists the record as an entry but -T does not count it, hence the minus one.
    EXPECT_NE(t.out.find(std::to_string(raw_.entries.size() - 1) + " entries: "), std::string::npos)
        << what << ": " << t.out;
    EXPECT_EQ(t.out.find(", 0 rebuilt from the record in memory"), std::string::npos) << what << ": " << t.out;
    EXPECT_NE(t.out.find(", 0 unrecoverable;"), std::string::npos) << what << ": " << t.out;
    // One line says both what was rebuilt in memory and what -R would do.
    EXPECT_NE(t.err.find("kesto: a.kesto: lost blocks were rebuilt from the recovery record in memory only; "
                         "run kesto -R a.kesto to write them back into the archive\n"),
              std::string::npos)
        << what << ": " << t.err;
    // The first and last occurrence coincide only if the advice is printed once.
    EXPECT_EQ(t.err.find("kesto -R"), t.err.rfind("kesto -R")) << what << ": " << t.err;
    EXPECT_EQ(t.err.find("damaged bytes"), std::string::npos) << what << ": " << t.err;
    const RunResult x = extract("out");
    EXPECT_EQ(x.status, 0) << what << ": " << x.err;
    EXPECT_NE(x.out.find(": rebuilt from the record in memory\n"), std::string::npos) << what << ": " << x.out;
    expect_same_tree("out", what);
    // Checked after both -T and -x, so a write to the archive by either would show.
    EXPECT_TRUE(fixture::read_file(archive_) == bad) << what << ": the archive was written";
  }
  }
}

TEST_F(KestoRebuild, TheLinesNameTheEntriesThatWereRebuilt) {
  // One header block: the entries whose header or stored bytes lie in it.
  const uint64_t block = raw_.entries[5].offset / BLOCK;
  Bytes bad = good_;
  zero(bad, block * BLOCK, BLOCK);
  fixture::write_file(archive_, bad);
  std::string lines;
  size_t count = 0;
  for (const fixture::RawEntry& e : raw_.entries) {
    const uint64_t end = e.offset + e.header.size() + e.name.size() + e.stored.size();
    // Both ranges are half open. For block 2, bytes 8192 to 12287, an entry that ends at 8192 or
    // starts at 12288 does not touch it and is left out.
    if (e.name == RECOVERY_ENTRY_NAME || end <= block * BLOCK || e.offset >= (block + 1) * BLOCK) continue;
    lines += e.name + ": rebuilt from the record in memory\n";
    ++count;
  }
  // Entry 5 has its header in the block by construction, so an empty list would mean that the
  // overlap test is wrong.
  ASSERT_GE(count, 1u);
  const RunResult t = kesto({"-T", "a.kesto"});
  EXPECT_EQ(t.status, 0) << t.err;
  // The lines must open the output in archive order, the order in which they were collected above.
  EXPECT_EQ(t.out.substr(0, lines.size()), lines) << t.out;
  const std::string entries = std::to_string(raw_.entries.size() - 1);
  EXPECT_NE(t.out.find("kesto: a.kesto: " + entries + " entries: " + std::to_string(raw_.entries.size() - 1 - count) +
                       " intact, 0 corrected in memory, " + std::to_string(count) +
                       " rebuilt from the record in memory, 0 recovered by candidate repair, 0 unrecoverable; "
                       "0 bit error(s) corrected; the archive also holds a recovery record\n"),
            std::string::npos)
      << t.out;
  const RunResult x = extract("out");
  EXPECT_EQ(x.status, 0);
  // Without further options -x prints nothing but these lines, so the whole output is compared.
  EXPECT_EQ(x.out, lines);
  EXPECT_EQ(x.err, "kesto: a.kesto: " + std::to_string(count) + (count == 1 ? " entry was" : " entries were") +
                       " rebuilt from the recovery record in memory only; run kesto -R a.kesto to write them "
                       "back into the archive\n");
}

TEST_F(KestoRebuild, BeyondReachTheLostEntriesAreNamed) {
  // One block more than stripe 1 has parity, all in entries.
  ASSERT_GE(geo_.stripes, 2u);
  const uint32_t p0 = recovery_stripe_parity(&geo_, 1);
  Bytes bad = good_;
  std::vector<std::string> lost;
  // The <= makes it p0 + 1 blocks, all in stripe 1, one more than its parity can replace.
  for (uint32_t i = 0; i <= p0; ++i) {
    const uint64_t at = (uint64_t(i) * geo_.stripes + 1) * BLOCK;
    // Each block must end before the record, so that the loss falls on entries and not on the
    // record's own blocks.
    ASSERT_LT(at + BLOCK, record_offset_);
    zero(bad, at, BLOCK);
    // Names just the entry at the middle of the block. Others may share the block; the loop at the
    // end passes over them by comparing ranges.
    lost.push_back(entry_at(at + BLOCK / 2).name);
  }
  fixture::write_file(archive_, bad);
  const RunResult t = kesto({"-T", "a.kesto"});
  EXPECT_EQ(t.status, 3);
  EXPECT_NE(t.out.find("stripe(s) beyond its reach"), std::string::npos) << t.out;
  const RunResult x = extract("out");
  EXPECT_EQ(x.status, 3);
  for (const std::string& name : lost) {
    // The directory entry has no contents to compare.
    if (name == "d/") continue;
    EXPECT_NE(x.err.find(name), std::string::npos) << name << ": " << x.err;
    // A missing file is accepted, and so is a correct one. Only a file with other bytes than the
    // source fails.
    EXPECT_FALSE(fixture::file_exists(dir_ + "/out/" + name) &&
                 fixture::read_file(dir_ + "/out/" + name) != fixture::read_file(dir_ + "/" + name))
        << name << " was written with wrong bytes";
  }
  // Every entry outside the lost blocks still comes out whole.
  for (const fixture::RawEntry& e : raw_.entries) {
    if (e.name == RECOVERY_ENTRY_NAME || e.name.back() == '/' ||
        std::find(lost.begin(), lost.end(), e.name) != lost.end())
      continue;
    const uint64_t end = e.offset + e.header.size() + e.name.size() + e.stored.size();
    bool touched = false;
    for (uint32_t i = 0; i <= p0; ++i) {
      const uint64_t at = (uint64_t(i) * geo_.stripes + 1) * BLOCK;
      // An entry that overlaps a lost block without being in the list may be lost as well, so
      // nothing is demanded of it.
      touched |= e.offset < at + BLOCK && end > at;
    }
    if (touched) continue;
    EXPECT_TRUE(fixture::read_file(dir_ + "/out/" + e.name) == fixture::read_file(dir_ + "/" + e.name)) << e.name;
  }
}

// The same through a file system that fails the reads of chosen blocks with
// EIO: the blocks are rebuilt from their stripes in memory, each unreadable
// range is named once, and -T and -x exit 0 with every file whole.
TEST_F(KestoRebuild, UnreadableBlocksAreRebuiltInMemory) {
  SKIP_WITHOUT_FUSE();
  struct Case {
    std::string what;
    std::vector<uint64_t> blocks;  // unreadable 4 KiB blocks
  };
  const uint64_t header = raw_.entries[7].offset / BLOCK;
  const uint64_t stored = (raw_.entries[12].offset + raw_.entries[12].stored.size() / 2) / BLOCK;
  // The minus one matters when the size is a multiple of 4096: 8192 bytes end in block 1, while
  // 8192 / 4096 would name a block past the end.
  const uint64_t last = (good_.size() - 1) / BLOCK;
  const uint64_t parity = record_offset_ / BLOCK + 2;
  const Case cases[] = {
      {"a block of stored bytes", {stored}},
      {"the block of an entry header", {header}},
      {"offset 0", {0}},
      {"the end of the file and a parity block", {last, parity}},
      {"all of them", {0, header, stored, parity, last}},
  };
  for (const Case& c : cases) {
    eio_fs::Options options;
    // Ranges exclude their end, and the last one is cut at the file's size. The same two numbers
    // are looked for in the messages below.
    for (uint64_t b : c.blocks) options.fail.push_back({b * BLOCK, std::min<uint64_t>((b + 1) * BLOCK, good_.size())});
    eio_fs::EioMount m;
    std::string why;
    ASSERT_TRUE(m.mount(archive_, dir_ + "/mnt", options, &why)) << why;
    const RunResult t = kesto({"-T", m.path()});
    EXPECT_EQ(t.status, 0) << c.what << ": " << t.out << t.err;
    EXPECT_NE(t.out.find(", 0 unrecoverable;"), std::string::npos) << c.what << ": " << t.out;
    for (const eio_fs::Range& r : options.fail)
      EXPECT_NE(t.err.find("unreadable bytes " + std::to_string(r.from) + ".." + std::to_string(r.to)),
                std::string::npos)
          << c.what << ": " << t.err;
    std::filesystem::remove_all(dir_ + "/out");
    std::filesystem::create_directories(dir_ + "/out");
    // extract() is not used here because it reads a.kesto directly, which would bypass the mount
    // and its failing reads.
    const RunResult xs = kesto({"-x", m.path(), "-C", "out"});
    // The next case mounts on the same directory, so this mount has to be gone before the loop
    // goes on.
    m.unmount();
    EXPECT_EQ(xs.status, 0) << c.what << ": " << xs.err;
    expect_same_tree("out", c.what);
  }
}

TEST_F(KestoRebuild, ParallelRebuildsGiveTheSameOutput) {
  // Blocks of many entries in few stripes, so that jobs wait on one another's
  // stripe rebuilds.
  Bytes bad = good_;
  // Ten blocks, for entries 2, 5 and so on up to 29, each the block after the one where the
  // entry's header starts. The archive must hold at least 30 entries for these indexes.
  for (int i = 2; i < 30; i += 3) zero(bad, raw_.entries[i].offset / BLOCK * BLOCK + BLOCK, BLOCK);
  fixture::write_file(archive_, bad);
  const RunResult t1 = kesto({"-T", "-j", "1", "a.kesto"});
  const RunResult t8 = kesto({"-T", "-j", "8", "a.kesto"});
  EXPECT_EQ(t1.status, 0) << t1.err;
  // With eight jobs the entries may finish in any order, yet the lines and messages must come out
  // exactly as with one.
  EXPECT_EQ(t1.out, t8.out);
  EXPECT_EQ(t1.err, t8.err);
  const RunResult x1 = extract("out1", {"-j", "1"});
  const RunResult x8 = extract("out8", {"-j", "8"});
  EXPECT_EQ(x1.status, 0) << x1.err;
  EXPECT_EQ(x1.out, x8.out);
  EXPECT_EQ(x1.err, x8.err);
  expect_same_tree("out8", "-j 8");
}

}  // namespace
