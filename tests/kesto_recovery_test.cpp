// The recovery record end to end through the executables: kesto -c writes
// it, -t and -x never show it, -T checks it, -R rebuilds lost blocks byte for
// byte (zeroed blocks anywhere, the record's own pieces included, a
// contiguous run, scattered bit flips), says exactly what is beyond reach,
// -P renews a stale record, kesto_heal keeps it valid, and a SIGKILL during
// -P or -R leaves the old or the new archive.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/recovery.h"
#include "support/fixture.h"
#include "support/stored.h"

namespace {

using fixture::Bytes;
using fixture::RunResult;

class KestoRecovery : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    archive_ = dir_ + "/a.kesto";
    // About 2 MiB: incompressible files and text, so that there are a few stripes.
    for (int i = 0; i < 24; ++i)
      file("d/bin" + std::to_string(i), fixture::pseudo_random(60000 + 977 * i, 100 + i));
    for (int i = 0; i < 8; ++i) file("d/text" + std::to_string(i), fixture::text_like(90000, 200 + i));
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  RunResult kesto(std::vector<std::string> args) { return fixture::run_in(dir_, KESTO_EXE, std::move(args)); }
  RunResult heal(std::vector<std::string> args) { return fixture::run_in(dir_, KESTO_HEAL_EXE, std::move(args)); }
  void file(const std::string& rel, const Bytes& data) { fixture::write_file_with_dirs(dir_ + "/" + rel, data); }
  // An archive of one entry per file as writers before catalogs made it,
  // protected by -P.
  void create_plain(const std::string& archive, const std::string& what) {
    RunResult r = kesto({"-c", "--no-solid", "-r", "0", archive, what});
    EXPECT_EQ(r.status, 0) << r.err;
    fixture::drop_catalogs(dir_ + "/" + archive);
    r = kesto({"-P", archive});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The protected archive and where its record entry starts.
  Bytes create(uint64_t* record_offset = nullptr) {
    create_plain("a.kesto", "d");
    const Bytes bytes = fixture::read_file(archive_);
    fixture::RawArchive raw;
    EXPECT_TRUE(fixture::parse_archive(bytes, &raw));
    EXPECT_FALSE(raw.entries.empty());
    if (record_offset != nullptr && !raw.entries.empty()) {
      EXPECT_EQ(raw.entries.back().name, RECOVERY_ENTRY_NAME);
      *record_offset = raw.entries.back().offset;
    }
    return bytes;
  }
  // -T finds every entry intact and the record intact.
  void expect_all_intact(const std::string& when) {
    const RunResult t = kesto({"-T", "a.kesto"});
    EXPECT_EQ(t.status, 0) << when << ": " << t.err;
    EXPECT_NE(t.out.find("33 entries: 33 intact,"), std::string::npos) << when << ": " << t.out;
    EXPECT_NE(t.out.find("kesto: a.kesto: recovery record intact:"), std::string::npos) << when << ": " << t.out;
    EXPECT_EQ(t.err, "") << when;
  }

  // Rewrites one field of both copies of the record's metadata head, with
  // their CRCs made valid again: a record that lies about itself.
  static void forge_heads(Bytes& b, size_t field, uint64_t value) {
    const std::string magic = "KSTOrrm1";
    int heads = 0;
    for (auto it = b.begin(); (it = std::search(it, b.end(), magic.begin(), magic.end())) != b.end(); ++it) {
      uint8_t* h = &*it;
      const uint32_t head_size = fixture_le32(h + 8);
      for (int i = 0; i < 8; ++i) h[field + i] = static_cast<uint8_t>(value >> (8 * i));
      const uint32_t crc = fixture::crc32_bitwise(h, head_size - 4);
      for (int i = 0; i < 4; ++i) h[head_size - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
      ++heads;
    }
    EXPECT_EQ(heads, 2);
  }
  static uint32_t fixture_le32(const uint8_t* p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  static uint64_t head_field(const Bytes& b, size_t field) {
    const std::string magic = "KSTOrrm1";
    const auto it = std::search(b.begin(), b.end(), magic.begin(), magic.end());
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | *(it + static_cast<long>(field + i));
    return v;
  }
  // Moves every offset that both metadata copies list by one byte (the
  // first LEB128 delta), with the segment and head CRCs made valid again.
  static void shift_listed_offsets(Bytes& b) {
    const std::string magic = "KSTOrrm1";
    std::vector<uint64_t> heads;
    for (auto it = b.begin(); (it = std::search(it, b.end(), magic.begin(), magic.end())) != b.end(); ++it)
      heads.push_back(static_cast<uint64_t>(it - b.begin()));
    ASSERT_EQ(heads.size(), 2u);
    for (size_t copy = 0; copy < 2; ++copy) {
      uint8_t* h = &b[heads[copy]];
      const uint32_t head_size = fixture_le32(h + 8);
      uint64_t blocks = 0, body_size = 0;
      for (int i = 7; i >= 0; --i) blocks = blocks << 8 | h[24 + i];
      for (int i = 7; i >= 0; --i) body_size = body_size << 8 | h[56 + i];
      blocks += fixture_le32(h + 36);
      const uint64_t body = copy == 0 ? heads[0] + head_size : heads[1] - body_size;
      ASSERT_LT(b[body + blocks * 4], 0x7f);  // a one-byte delta
      ++b[body + blocks * 4];
      const uint64_t segment = blocks * 4 / 4096;
      Bytes piece(4096, 0);
      std::copy(b.begin() + static_cast<long>(body + segment * 4096),
                b.begin() + static_cast<long>(body + std::min(body_size, segment * 4096 + 4096)), piece.begin());
      const uint32_t crc = fixture::crc32_bitwise(piece.data(), piece.size());
      for (int i = 0; i < 4; ++i) h[72 + 4 * segment + i] = static_cast<uint8_t>(crc >> (8 * i));
      const uint32_t head_crc = fixture::crc32_bitwise(h, head_size - 4);
      for (int i = 0; i < 4; ++i) h[head_size - 4 + i] = static_cast<uint8_t>(head_crc >> (8 * i));
    }
  }
  static void zero_block(Bytes& b, uint64_t block) {
    std::fill(b.begin() + static_cast<long>(block * 4096), b.begin() + static_cast<long>(block * 4096 + 4096), 0);
  }

  std::string dir_;
  std::string archive_;
};

TEST_F(KestoRecovery, RecordIsWrittenHiddenCheckedAndRenewedToTheSameBytes) {
  uint64_t record_offset = 0;
  const Bytes made = create(&record_offset);
  // At most 5 % + 0.5 % of the archive.
  EXPECT_LE(static_cast<double>(made.size() - record_offset), 0.055 * static_cast<double>(made.size()));

  RunResult r = kesto({"-t", "a.kesto"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("recovery"), std::string::npos) << r.out;
  std::filesystem::create_directories(dir_ + "/out");
  r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out/kesto-recovery-record"));
  EXPECT_EQ(fixture::read_file(dir_ + "/out/d/bin3"), fixture::read_file(dir_ + "/d/bin3"));
  r = kesto({"-T", "a.kesto"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("kesto: a.kesto: recovery record intact: "), std::string::npos) << r.out;

  // Renewing an unchanged archive gives the same bytes; -r 0 removes the
  // record, and -P puts the same one back.
  ASSERT_EQ(kesto({"-P", "a.kesto"}).status, 0);
  EXPECT_TRUE(fixture::read_file(archive_) == made);
  ASSERT_EQ(kesto({"-P", "a.kesto", "-r", "0"}).status, 0);
  const Bytes bare = fixture::read_file(archive_);
  EXPECT_TRUE(bare.size() == record_offset + 2 &&
              std::equal(bare.begin(), bare.begin() + static_cast<long>(record_offset), made.begin()));
  r = kesto({"-T", "a.kesto"});
  EXPECT_EQ(r.out.find("recovery"), std::string::npos) << r.out;
  ASSERT_EQ(kesto({"-P", "a.kesto"}).status, 0);
  EXPECT_TRUE(fixture::read_file(archive_) == made);
  // A larger record at -r 20.
  ASSERT_EQ(kesto({"-P", "a.kesto", "-r", "20"}).status, 0);
  const uint64_t big = fixture::read_file(archive_).size() - record_offset;
  EXPECT_GT(big, 0.19 * static_cast<double>(record_offset));
  EXPECT_LE(big, 0.205 * static_cast<double>(record_offset + big));
}

TEST_F(KestoRecovery, DamageWithinReachIsRepairedByteForByte) {
  uint64_t record_offset = 0;
  const Bytes good = create(&record_offset);
  const uint64_t blocks = good.size() / 4096;
  auto zero = [](Bytes& b, uint64_t from, uint64_t length) {
    std::fill(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min<uint64_t>(from + length, b.size())), 0);
  };
  struct Case {
    std::string what;
    std::function<void(Bytes&)> damage;
  };
  std::vector<Case> cases;
  for (unsigned seed : {1u, 2u, 3u})
    cases.push_back({"10 zeroed blocks, seed " + std::to_string(seed), [&, seed](Bytes& b) {
                       std::mt19937 rng(seed);
                       for (int i = 0; i < 10; ++i) zero(b, rng() % (blocks + 1) * 4096, 4096);
                     }});
  cases.push_back({"the record's header", [&](Bytes& b) { zero(b, record_offset, 80); }});
  cases.push_back({"copy A of the metadata", [&](Bytes& b) { zero(b, record_offset + 80, 6000); }});
  cases.push_back({"copy B and the end marker", [&](Bytes& b) { zero(b, b.size() - 5000, 5000); }});
  cases.push_back({"parity blocks", [&](Bytes& b) { zero(b, (record_offset / 4096 + 3) * 4096, 3 * 4096); }});
  cases.push_back({"a contiguous 1 % run", [&](Bytes& b) { zero(b, b.size() / 3, b.size() / 100); }});
  cases.push_back({"scattered bit flips", [&](Bytes& b) {
                     std::mt19937 rng(9);
                     for (uint64_t i = 0; i < b.size() / 20000; ++i) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                   }});
  for (const Case& c : cases) {
    Bytes bad = good;
    c.damage(bad);
    ASSERT_FALSE(bad == good) << c.what;
    fixture::write_file(archive_, bad);
    const RunResult r = kesto({"-R", "a.kesto"});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.out.rfind("kesto: a.kesto: ", 0), 0u) << r.out;
    EXPECT_TRUE(fixture::read_file(archive_) == good) << c.what;
    expect_all_intact(c.what);
  }
  fixture::write_file(archive_, good);
  const RunResult r = kesto({"-R", "a.kesto"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kesto: a.kesto: no damage found; nothing to repair\n");
}

// -R in place and -R -o of a solid archive with lost blocks in several of
// its blocks and in the record, at -j 1, 3 and 8: the same status, messages
// and bytes at every count (the original bytes while the damage is within
// reach).
TEST_F(KestoRecovery, RepairIsTheSameAtEveryNumberOfThreads) {
  ASSERT_EQ(kesto({"-c", "-B", "256KiB", "a.kesto", "d"}).status, 0);
  const Bytes good = fixture::read_file(archive_);
  fixture::RawArchive raw;
  ASSERT_TRUE(fixture::parse_archive(good, &raw));
  ASSERT_EQ(raw.entries.back().name, RECOVERY_ENTRY_NAME);
  const uint64_t data_blocks = raw.entries.back().offset / 4096;
  ASSERT_GT(raw.entries.size(), 8u);
  struct Case {
    std::string what;
    int status;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"six blocks, a parity block and a flipped bit", 0,
       [&](Bytes& b) {
         for (uint64_t i = 1; i <= 6; ++i) zero_block(b, data_blocks * i / 7);
         zero_block(b, (raw.entries.back().offset / 4096 + 4));
         b[4096 * (data_blocks / 2) + 77] ^= 0x10;
       }},
      {"a run beyond reach", 3, [&](Bytes& b) { for (uint64_t i = 0; i < 60; ++i) zero_block(b, data_blocks / 3 + i); }},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    c.damage(bad);
    for (const bool copy : {true, false}) {
      RunResult first;
      Bytes first_bytes;
      for (const char* threads : {"1", "3", "8"}) {
        const std::string when = c.what + (copy ? ", -o" : ", in place") + ", -j " + threads;
        fixture::write_file(archive_, bad);
        std::remove((dir_ + "/out.kesto").c_str());
        std::vector<std::string> args = {"-R", "-j", threads, "a.kesto"};
        if (copy) args.insert(args.end(), {"-o", "out.kesto"});
        const RunResult r = kesto(args);
        const Bytes bytes = fixture::read_file(copy ? dir_ + "/out.kesto" : archive_);
        EXPECT_EQ(r.status, c.status) << when << ": " << r.err;
        if (c.status == 0) {
          EXPECT_TRUE(bytes == good) << when;
        }
        if (std::string(threads) == "1") {
          first = r;
          first_bytes = bytes;
          continue;
        }
        EXPECT_EQ(r.out, first.out) << when;
        EXPECT_EQ(r.err, first.err) << when;
        EXPECT_TRUE(bytes == first_bytes) << when;
      }
    }
  }
}

// The zeros between the record's metadata and its parity are in no block
// that the record checks: a repair of other damage still gives back the
// original bytes there.
TEST_F(KestoRecovery, RepairMendsTheZerosBeforeTheParity) {
  uint64_t record_offset = 0;
  const Bytes good = create(&record_offset);
  const uint64_t meta = head_field(good, 8) % (uint64_t{1} << 32) + head_field(good, 56);
  const uint64_t meta_end = record_offset + 80 + sizeof(RECOVERY_ENTRY_NAME) - 1 + meta;
  ASSERT_NE(meta_end % 4096, 0u) << "no zeros before the parity in this archive";
  Bytes bad = good;
  bad[meta_end] ^= 0x01;
  zero_block(bad, 100);
  fixture::write_file(archive_, bad);
  const RunResult r = kesto({"-R", "a.kesto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fixture::read_file(archive_) == good);
}

// A record whose header lost a bit of its name or of its mode (the header's
// CRC made valid again) is still told by its data: -T counts it as no entry
// and reports the damaged record, -x neither makes it nor fails on it, and
// the -R that -T names mends it.
TEST_F(KestoRecovery, RecordWithADamagedHeaderIsToldAsTheRecord) {
  uint64_t record_offset = 0;
  const Bytes good = create(&record_offset);
  struct Case {
    const char* what;
    size_t byte;  // from the record's header
    uint8_t mask;
  };
  const Case cases[] = {{"a name bit", 80 + 2, 0x01}, {"a mode bit", 62 + 1, 0x40}};
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[record_offset + c.byte] ^= c.mask;
    const uint32_t crc = fixture::crc32_bitwise(&bad[record_offset], 76);
    for (int i = 0; i < 4; ++i) bad[record_offset + 76 + i] = static_cast<uint8_t>(crc >> (8 * i));
    fixture::write_file(archive_, bad);
    const RunResult t = kesto({"-T", "a.kesto"});
    EXPECT_EQ(t.status, 0) << c.what << ": " << t.err;
    EXPECT_NE(t.out.find("33 entries: 33 intact,"), std::string::npos) << c.what << ": " << t.out;
    EXPECT_NE(t.out.find("kesto: a.kesto: recovery record: its entry header or a copy of its metadata "
                         "is damaged, within its reach\n"),
              std::string::npos)
        << c.what << ": " << t.out;
    EXPECT_EQ(t.err, "kesto: a.kesto: run kesto -R a.kesto to rebuild them\n") << c.what;
    fixture::remove_tree(dir_ + "/out");
    std::filesystem::create_directories(dir_ + "/out");
    const RunResult x = kesto({"-x", "a.kesto", "-C", "out"});
    EXPECT_EQ(x.status, 0) << c.what << ": " << x.err;
    EXPECT_EQ(x.err, "") << c.what;
    std::vector<std::string> made;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/out")) made.push_back(e.path().filename());
    EXPECT_EQ(made, std::vector<std::string>{"d"}) << c.what;
    const RunResult r = kesto({"-R", "a.kesto"});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    expect_all_intact(std::string("after -R mended ") + c.what);
  }
}

// The summary of -T tells the record apart from the entries it counts
// (kesto_heal counts the record as one), in words that agree with the
// numbers.
TEST_F(KestoRecovery, TestSummaryNamesTheRecordInAgreeingWords) {
  file("tiny/one", fixture::text_like(100, 3));
  create_plain("t.kesto", "tiny/one");
  RunResult r = kesto({"-T", "t.kesto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "kesto: t.kesto: 1 entry: 1 intact, 0 corrected in memory, 0 rebuilt from the record in memory, 0 "
            "recovered by candidate repair, 0 unrecoverable; 0 bit error(s) corrected; the archive also holds a "
            "recovery record\n"
            "kesto: t.kesto: recovery record intact: 1 block, 1 parity block (5 %)\n");
  ASSERT_EQ(kesto({"-c", "u.kesto", "-r", "0", "tiny/one"}).status, 0);
  r = kesto({"-T", "u.kesto"});
  EXPECT_EQ(r.out.find("recovery"), std::string::npos) << r.out;
  create();
  r = kesto({"-T", "a.kesto"});
  EXPECT_NE(r.out.find("; the archive also holds a recovery record\nkesto: a.kesto: recovery record intact: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" blocks, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" parity blocks (5 %)"), std::string::npos) << r.out;
}

TEST_F(KestoRecovery, TestSaysWhatTheRecordCanRebuild) {
  uint64_t record_offset = 0;
  const Bytes good = create(&record_offset);
  struct Case {
    uint64_t from, length;
    std::string line, advice;
  };
  // A block an entry needs is rebuilt in memory too: one line tells both.
  const Case cases[] = {
      {8192, 4096, "kesto: a.kesto: recovery record: 1 damaged block(s), all within its reach\n",
       "kesto: a.kesto: lost blocks were rebuilt from the recovery record in memory only; run kesto -R "
       "a.kesto to write them back into the archive\n"},
      {good.size() - 40, 20,
       "kesto: a.kesto: recovery record: its entry header or a copy of its metadata is damaged, within "
       "its reach\n",
       "kesto: a.kesto: run kesto -R a.kesto to rebuild them\n"},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    std::fill(bad.begin() + static_cast<long>(c.from), bad.begin() + static_cast<long>(c.from + c.length), 0x55);
    fixture::write_file(archive_, bad);
    const RunResult r = kesto({"-T", "a.kesto"});
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.advice);
  }
}

TEST_F(KestoRecovery, BeyondReachRebuildsWhatItCanAndNamesTheRest) {
  const Bytes good = create();
  // One block more than any stripe's parity, all in stripe 0, and one more
  // block in another stripe.
  RecoveryGeometry geo;
  uint64_t record_offset = 0;
  create(&record_offset);
  ASSERT_EQ(recovery_plan(record_offset, 5, &geo), 0);
  ASSERT_GE(geo.stripes, 2u);
  const uint32_t p0 = recovery_stripe_parity(&geo, 0);
  Bytes bad = good;
  std::string ranges;
  for (uint32_t i = 0; i <= p0; ++i) {
    const uint64_t at = uint64_t(i) * geo.stripes * 4096;
    for (uint64_t x = 0; x < 4096; ++x) bad[at + x] ^= 0xa5;
    ranges += "kesto: a.kesto: bytes " + std::to_string(at) + ".." + std::to_string(at + 4095) +
              " are still damaged; the record cannot rebuild them\n";
  }
  std::fill(bad.begin() + 4096, bad.begin() + 8192, 0);
  fixture::write_file(archive_, bad);
  RunResult r = kesto({"-T", "a.kesto"});
  EXPECT_NE(r.out.find("recovery record: " + std::to_string(p0 + 2) + " damaged block(s), 1 stripe(s) beyond its reach"), std::string::npos) << r.out;

  r = kesto({"-R", "a.kesto"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "kesto: a.kesto: " + std::to_string(p0 + 2) + " damaged block(s) found, 1 rebuilt\n");
  EXPECT_EQ(r.err, ranges + "kesto: a.kesto: run kesto_heal a.kesto to correct bit errors within the code's "
                            "reach, then kesto -x a.kesto to salvage what is readable\n");
  // The one block within reach is rebuilt; every other byte is as it was.
  Bytes expected = bad;
  std::copy(good.begin() + 4096, good.begin() + 8192, expected.begin() + 4096);
  EXPECT_TRUE(fixture::read_file(archive_) == expected);
}

TEST_F(KestoRecovery, StaleRecordIsToldAndRenewed) {
  uint64_t record_offset = 0;
  const Bytes protected_bytes = create(&record_offset);
  // The same record after a different chain of entries.
  file("d/extra", fixture::text_like(3000, 7));
  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "d"}).status, 0);
  Bytes stale = fixture::read_file(archive_);
  stale.resize(stale.size() - 2);
  stale.insert(stale.end(), protected_bytes.begin() + static_cast<long>(record_offset), protected_bytes.end());
  fixture::write_file(archive_, stale);
  RunResult r = kesto({"-T", "a.kesto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kesto: a.kesto: recovery record is stale: the archive was changed after it was made\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "kesto: a.kesto: renew it with kesto -P a.kesto\n");
  ASSERT_EQ(kesto({"-P", "a.kesto"}).status, 0);
  r = kesto({"-T", "a.kesto"});
  EXPECT_NE(r.out.find("recovery record intact"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(KestoRecovery, ReEncodeByHealKeepsTheRecordValid) {
  create();
  ASSERT_EQ(heal({"a.kesto", "-e", "2"}).status, 0);
  const Bytes healed = fixture::read_file(archive_);
  expect_all_intact("after kesto_heal -e 2");
  Bytes bad = healed;
  std::mt19937 rng(4);
  for (int i = 0; i < 10; ++i) {
    const uint64_t at = rng() % (bad.size() / 4096) * 4096;
    std::fill(bad.begin() + static_cast<long>(at), bad.begin() + static_cast<long>(at + 4096), 0);
  }
  fixture::write_file(archive_, bad);
  EXPECT_EQ(kesto({"-R", "a.kesto"}).status, 0);
  EXPECT_TRUE(fixture::read_file(archive_) == healed);
}

// kesto_heal renews the record only over bytes it proved: damage in an
// entry it cannot heal, or in a name (no checksum holds it), keeps the old
// record when the covered bytes stay where they were, and refuses a new
// protection; kesto -R then rebuilds the damage.
TEST_F(KestoRecovery, HealNeverRenewsTheRecordOverDamage) {
  const Bytes good = create();
  fixture::RawArchive raw;
  ASSERT_TRUE(fixture::parse_archive(good, &raw));
  const auto named = std::find_if(raw.entries.begin(), raw.entries.end(),
                                  [](const fixture::RawEntry& e) { return e.name == "d/bin3"; });
  ASSERT_NE(named, raw.entries.end());
  struct Case {
    std::string what;
    std::function<void(Bytes&)> damage;
    std::vector<std::string> args;
    std::string told;
  };
  const std::string kept = "the recovery record is kept as it was: it shows 1 damaged block(s) in entries that "
                           "were not healed; run kesto -R ";
  const std::string refused = "a record renewed for the new protection would make the damage permanent, so nothing "
                              "is changed";
  auto zeroed = [](Bytes& b) { zero_block(b, 100); };
  auto name_bit = [&](Bytes& b) { b[named->offset + 80 + 2] ^= 1; };  // "d/bin3" becomes "d/cin3"
  const Case cases[] = {{"a zeroed block, scrub", zeroed, {"a.kesto"}, kept},
                        {"a zeroed block, -e 2", zeroed, {"a.kesto", "-e", "2"}, refused},
                        {"a flipped bit in a name, scrub", name_bit, {"a.kesto"}, kept},
                        {"a flipped bit in a name, -e 2", name_bit, {"a.kesto", "-e", "2"}, refused}};
  for (const Case& c : cases) {
    Bytes bad = good;
    c.damage(bad);
    fixture::write_file(archive_, bad);
    const RunResult h = heal(c.args);
    EXPECT_NE(h.err.find(c.told), std::string::npos) << c.what << ": " << h.err;
    if (c.told == refused) {
      EXPECT_EQ(h.status, 3) << c.what;
    }
    EXPECT_TRUE(fixture::read_file(archive_) == bad) << c.what;
    const RunResult r = kesto({"-R", "a.kesto"});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_TRUE(fixture::read_file(archive_) == good) << c.what;
  }
}

TEST_F(KestoRecovery, RefusesWhatItCannotWorkOn) {
  // No record.
  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "d"}).status, 0);
  RunResult r = kesto({"-R", "a.kesto"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "kesto: a.kesto: no recovery record found; nothing can be rebuilt (kesto -x salvages what "
                   "is readable)\n");
  // An archive that another process holds.
  const int fd = open(archive_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const Bytes before = fixture::read_file(archive_);
  r = kesto({"-P", "a.kesto"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is locked by another process; protecting refused"), std::string::npos) << r.err;
  r = kesto({"-R", "a.kesto"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is locked by another process; repairing refused"), std::string::npos) << r.err;
  close(fd);
  EXPECT_TRUE(fixture::read_file(archive_) == before);
}

// -P never renews (or removes) a record over damage that the old record
// shows: it rebuilds the blocks first, or, beyond the record's reach,
// changes nothing and ends with status 3.
TEST_F(KestoRecovery, ProtectRebuildsDamageTheOldRecordShowsBeforeRenewing) {
  const Bytes good = create();
  struct Case {
    std::string what;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"-P", {"-P", "a.kesto"}}, {"-P -r 10", {"-P", "a.kesto", "-r", "10"}},
                        {"-P -r 0", {"-P", "a.kesto", "-r", "0"}}};
  for (const Case& c : cases) {
    Bytes bad = good;
    zero_block(bad, 100);
    fixture::write_file(archive_, bad);
    const RunResult r = kesto(c.args);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "kesto: a.kesto: the old recovery record showed 1 damaged block(s); 1 rebuilt before it was " +
                         std::string(c.what == "-P -r 0" ? "removed" : "renewed") + "\n")
        << c.what;
    const RunResult t = kesto({"-T", "a.kesto"});
    EXPECT_EQ(t.status, 0) << c.what << ": " << t.err;
    EXPECT_NE(t.out.find("33 entries: 33 intact,"), std::string::npos) << c.what << ": " << t.out;
    ASSERT_EQ(kesto({"-P", "a.kesto"}).status, 0) << c.what;
    EXPECT_TRUE(fixture::read_file(archive_) == good) << c.what;
  }

  // One block more than stripe 1's parity, none holding an entry header:
  // the archive still scans, and nothing is renewed over the lost blocks.
  fixture::RawArchive raw;
  ASSERT_TRUE(fixture::parse_archive(good, &raw));
  RecoveryGeometry geo;
  ASSERT_EQ(recovery_plan(raw.entries.back().offset, 5, &geo), 0);
  std::vector<uint64_t> lost;
  for (uint64_t b = 1; b < geo.data_blocks && lost.size() <= recovery_stripe_parity(&geo, 1); b += geo.stripes) {
    const bool header = std::any_of(raw.entries.begin(), raw.entries.end(), [&](const fixture::RawEntry& e) {
      return e.offset < (b + 1) * 4096 && b * 4096 < e.offset + 80 + e.name.size();
    });
    if (!header && b * 4096 + 4096 <= raw.entries.back().offset) lost.push_back(b);
  }
  Bytes bad = good;
  for (uint64_t b : lost) zero_block(bad, b);
  fixture::write_file(archive_, bad);
  for (const char* percent : {"5", "10"}) {
    const RunResult r = kesto({"-P", "a.kesto", "-r", percent});
    EXPECT_EQ(r.status, 3) << percent << ": " << r.err;
    EXPECT_NE(r.err.find("some beyond its reach; a new record would make the damage permanent, so it is not renewed"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("run kesto -R a.kesto to rebuild what it can"), std::string::npos) << r.err;
    EXPECT_TRUE(fixture::read_file(archive_) == bad) << percent;
  }
}

// An archive whose record is not its last entry (two archives joined): -R
// refuses to cut the later entries off; -P covers them with a new record.
TEST_F(KestoRecovery, EntriesAfterTheRecordAreNeverDropped) {
  const Bytes first = create();
  file("e/late", fixture::pseudo_random(30000, 5));
  ASSERT_EQ(kesto({"-c", "--no-solid", "b.kesto", "-r", "0", "e"}).status, 0);
  const Bytes second = fixture::read_file(dir_ + "/b.kesto");
  Bytes joined(first.begin(), first.end() - 2);
  joined.insert(joined.end(), second.begin() + 16, second.end());
  for (const bool damaged : {false, true}) {
    Bytes bytes = joined;
    if (damaged) zero_block(bytes, 100);
    fixture::write_file(archive_, bytes);
    const RunResult r = kesto({"-R", "a.kesto"});
    EXPECT_EQ(r.status, 2) << damaged;
    EXPECT_NE(r.err.find("bytes follow the recovery record, which does not cover them (it is not the last entry); "
                         "repairing would drop them, so nothing is changed"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kesto -P a.kesto renews the record over the whole archive"), std::string::npos) << r.err;
    EXPECT_TRUE(fixture::read_file(archive_) == bytes) << damaged;
    // -P rebuilds the block under the old record and covers everything.
    ASSERT_EQ(kesto({"-P", "a.kesto"}).status, 0) << damaged;
    const RunResult t = kesto({"-T", "a.kesto"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("recovery record intact"), std::string::npos) << t.out;
    EXPECT_NE(kesto({"-t", "a.kesto"}).out.find("e/late"), std::string::npos);
    const Bytes renewed = fixture::read_file(archive_);
    Bytes again = renewed;
    zero_block(again, again.size() / 4096 - 30);  // in the joined part
    fixture::write_file(archive_, again);
    EXPECT_EQ(kesto({"-R", "a.kesto"}).status, 0);
    EXPECT_TRUE(fixture::read_file(archive_) == renewed) << damaged;
  }
}

// A record that lies about its geometry: both heads claim one covered byte
// more, so that the last block reaches into the record's own entry header.
// -R rebuilds into a copy that does not verify, and leaves the archive.
TEST_F(KestoRecovery, RepairThatDoesNotVerifyLeavesTheArchive) {
  Bytes bytes = create();
  forge_heads(bytes, 16, head_field(bytes, 16) + 1);
  zero_block(bytes, 100);
  fixture::write_file(archive_, bytes);
  const RunResult r = kesto({"-R", "a.kesto"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.err.find("the archive rebuilt from the recovery record does not verify"), std::string::npos) << r.err;
  EXPECT_TRUE(fixture::read_file(archive_) == bytes);
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
}

// Heads forged to list no entry offsets: -R's new record is the one -P
// writes, offsets included, so -T finds it intact.
TEST_F(KestoRecovery, RepairRenewsTheRecordAsProtectDoes) {
  const Bytes good = create();
  Bytes bytes = good;
  forge_heads(bytes, 48, 0);
  zero_block(bytes, 100);
  fixture::write_file(archive_, bytes);
  const RunResult r = kesto({"-R", "a.kesto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fixture::read_file(archive_) == good);
  expect_all_intact("after -R");
}

// A record whose every listed offset is one byte off: -T tells the list
// as damage (not a stale record), -R mends it, and where a header is lost
// beyond the record's reach the salvage still finds every intact entry.
TEST_F(KestoRecovery, WrongOffsetListIsToldMendedAndNotTrustedBySalvage) {
  uint64_t record_offset = 0;
  const Bytes good = create(&record_offset);
  Bytes shifted = good;
  shift_listed_offsets(shifted);
  fixture::write_file(archive_, shifted);
  RunResult r = kesto({"-T", "a.kesto"});
  EXPECT_EQ(r.out.find("stale"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kesto: a.kesto: recovery record: its list of entry offsets does not match the archive's "
                       "entries, within its reach\n"),
            std::string::npos)
      << r.out;
  r = kesto({"-R", "a.kesto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fixture::read_file(archive_) == good);

  // One entry header zeroed, and the record's parity with it, so that the
  // record cannot rebuild it: only that entry is lost.
  fixture::RawArchive raw;
  ASSERT_TRUE(fixture::parse_archive(good, &raw));
  const fixture::RawEntry lost = raw.entries[5];
  Bytes bad = shifted;
  std::fill(bad.begin() + static_cast<long>(lost.offset), bad.begin() + static_cast<long>(lost.offset + 80), 0);
  const uint64_t meta = head_field(good, 8) % (uint64_t{1} << 32) + head_field(good, 56);
  const uint64_t parity_from = (record_offset + 80 + sizeof(RECOVERY_ENTRY_NAME) - 1 + meta + 4095) / 4096 * 4096;
  const uint64_t parity_blocks = head_field(good, 36) % (uint64_t{1} << 32);
  std::fill(bad.begin() + static_cast<long>(parity_from),
            bad.begin() + static_cast<long>(parity_from + parity_blocks * 4096), 0);
  fixture::write_file(archive_, bad);
  r = kesto({"-t", "a.kesto"});
  EXPECT_EQ(r.status, 3);
  for (const fixture::RawEntry& e : raw.entries) {
    if (e.name == RECOVERY_ENTRY_NAME) continue;
    const bool listed = r.out.find(" " + e.name + "\n") != std::string::npos;
    EXPECT_EQ(listed, e.offset != lost.offset) << e.name;
  }
}

TEST_F(KestoRecovery, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo((dir_ + "/f.kesto").c_str(), 0600), 0);
  for (const char* mode : {"-P", "-R"}) {
    fixture::RunOptions options;
    options.cwd = dir_;
    const RunResult r = fixture::run_program({"timeout", "20", KESTO_EXE, mode, "f.kesto"}, options);
    EXPECT_EQ(r.status, 2) << mode;
    EXPECT_NE(r.err.find("f.kesto: Not a regular file"), std::string::npos) << mode << ": " << r.err;
  }
}

// SIGKILL or SIGTERM at random moments of -P and -R: the archive is the old
// or the new one, byte for byte, and a SIGTERM leaves no temporary file.
TEST_F(KestoRecovery, KilledDuringProtectOrRepairLeavesOldOrNew) {
  const Bytes bare = [&] {
    EXPECT_EQ(kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "d"}).status, 0);
    return fixture::read_file(archive_);
  }();
  ASSERT_EQ(kesto({"-P", "a.kesto", "-r", "30"}).status, 0);
  const Bytes protected_bytes = fixture::read_file(archive_);
  Bytes damaged = protected_bytes;
  for (uint64_t at = 0; at < damaged.size() / 5; at += 4096 * 3) damaged[at + 7] ^= 0x40;
  damaged[100] = static_cast<uint8_t>(damaged[100] ^ 0xff);
  struct Run {
    const char* what;
    const Bytes* before;
    const Bytes* after;
    std::vector<std::string> args;
  };
  const Run runs[] = {{"-P", &bare, &protected_bytes, {"-P", "a.kesto", "-r", "30"}},
                      {"-R", &damaged, &protected_bytes, {"-R", "a.kesto"}}};
  for (const Run& run : runs) {
    fixture::write_file(archive_, *run.before);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kesto(run.args).status, 0) << run.what;
    const double full = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(fixture::read_file(archive_) == *run.after) << run.what;
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> delay(0.0, full * 1.2);
    for (int round = 0; round < 8; ++round) {
      fixture::write_file(archive_, *run.before);
      const double wait = delay(rng);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (chdir(dir_.c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(KESTO_EXE)};
        for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KESTO_EXE, argv.data());
        _exit(127);
      }
      usleep(static_cast<useconds_t>(wait * 1e6));
      // Every other round a SIGTERM, which takes the temporary file with it.
      const int sig = round % 2 == 0 ? SIGKILL : SIGTERM;
      kill(pid, sig);
      int status = 0;
      waitpid(pid, &status, 0);
      const Bytes now = fixture::read_file(archive_);
      EXPECT_TRUE(now == *run.before || now == *run.after) << run.what << " killed after " << wait << " s";
      if (sig == SIGTERM) {
        EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty()) << run.what << " ended after " << wait << " s";
      }
      for (const std::string& name : fixture::names_with_prefix(dir_, ".kesto-tmp-"))
        std::remove((dir_ + "/" + name).c_str());
    }
  }
}

}  // namespace
