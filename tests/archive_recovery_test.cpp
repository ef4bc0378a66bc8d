// The recovery record: its entry identity, the reader on damaged records, and
// rebuilding lost blocks from the parity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/recovery.h"

namespace {

// The mode is compared as a whole: adding 0644 to the right mode already makes the entry an
// ordinary one. For the flags only the passthrough bit counts.
TEST(RecoveryEntry, OnlyNameModeAndPassthroughTogetherMakeTheRecord) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t flags;
    int expected;
  };
  const Case cases[] = {
      {RECOVERY_ENTRY_NAME, RECOVERY_ENTRY_MODE, ENTRY_FLAG_PASSTHROUGH, 1},
      // Other flag bits (a level, reserved bits) do not change the identity.
      {RECOVERY_ENTRY_NAME, RECOVERY_ENTRY_MODE, ENTRY_FLAG_PASSTHROUGH | (1u << 16), 1},
      {RECOVERY_ENTRY_NAME, RECOVERY_ENTRY_MODE, 0, 0},
      {RECOVERY_ENTRY_NAME, 0100644, ENTRY_FLAG_PASSTHROUGH, 0},
      {RECOVERY_ENTRY_NAME, RECOVERY_ENTRY_MODE | 0644, ENTRY_FLAG_PASSTHROUGH, 0},
      {"kesto-recovery-record", RECOVERY_ENTRY_MODE, ENTRY_FLAG_PASSTHROUGH, 0},
      {"./kesto-recovery-record/", RECOVERY_ENTRY_MODE, ENTRY_FLAG_PASSTHROUGH, 0},
      {nullptr, RECOVERY_ENTRY_MODE, ENTRY_FLAG_PASSTHROUGH, 0},
  };
  for (const Case& c : cases) {
    // info.name points into this string, so it has to live until the call returns. A null name is
    // replaced here because std::string cannot be built from null, but it is still handed on as
    // null below.
    std::string name = c.name ? c.name : "";
    EntryInfo info{};
    info.name = c.name ? name.data() : nullptr;
    info.mode = c.mode;
    info.flags = c.flags;
    EXPECT_EQ(recovery_entry_is_record(&info), c.expected) << (c.name ? c.name : "(null)");
  }
  EXPECT_EQ(recovery_entry_is_record(nullptr), 0);
}

TEST(RecoveryEntry, NameIsAcceptedByTheNameRules) {
  EXPECT_EQ(entry_name_acceptable(RECOVERY_ENTRY_NAME, std::strlen(RECOVERY_ENTRY_NAME)), 1);
}

}  // namespace

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An anonymous read-write file holding bytes.
struct TempFd {
  // The file is unlinked as soon as it is open, so it has no name to clean up and its space is
  // freed when the descriptor closes, even if the test dies early.
  int fd;
  TempFd() {
    char path[] = "/tmp/kesto-recovery-XXXXXX";
    fd = mkstemp(path);
    unlink(path);
  }
  ~TempFd() { close(fd); }
};

Bytes read_all(int fd) {
  // The size comes from seeking to the end, which leaves the file offset there; pread takes its
  // own offset and does not mind.
  Bytes b(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
  EXPECT_EQ(pread(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  return b;
}

void write_all(int fd, const Bytes& b) {
  // Emptying the file first keeps the tail of a longer earlier content from surviving behind the
  // new bytes.
  EXPECT_EQ(ftruncate(fd, 0), 0);
  EXPECT_EQ(pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
}

// covered bytes of pseudo-random content, with made-up entry offsets, and
// the record written after them.
Bytes protected_bytes(uint64_t covered, int percent, int threads, std::vector<uint64_t>* offsets) {
  // Seeding with the size makes equal sizes give equal bytes and offsets, which is what lets
  // records written with different thread counts be compared.
  std::mt19937_64 rng(covered);
  Bytes b(covered);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  offsets->clear();
  // Offsets begin at 16 and rise by 1000 to 50999 each time, so they are strictly ascending and
  // stay below covered.
  for (uint64_t o = 16; o < covered; o += 1000 + rng() % 50000) offsets->push_back(o);
  TempFd f;
  write_all(f.fd, b);
  EXPECT_EQ(recovery_write(f.fd, covered, *offsets, percent, 1700000000, threads), 0);
  Bytes all = read_all(f.fd);
  all.insert(all.end(), {0, 0});  // the end marker
  return all;
}

// Loads, checks and repairs damaged; the repaired bytes and the repair.
Bytes repair(const Bytes& damaged, RecoveryRepair* result, RecoveryDamage* damage) {
  // The repair reads from one file while it writes the other, so the damaged input stays as it
  // was. The calls build on each other: load fills rec, check fills damage from it, and repair
  // needs both.
  TempFd in, out;
  write_all(in.fd, damaged);
  RecoveryRecord rec;
  EXPECT_EQ(recovery_load(in.fd, damaged.size(), &rec), 1);
  EXPECT_EQ(recovery_check(in.fd, damaged.size(), &rec, 3, damage), 0);
  EXPECT_EQ(recovery_repair(in.fd, damaged.size(), &rec, damage, out.fd, 3, result), 0);
  Bytes all = read_all(out.fd);
  // The repaired output stops before the end marker, so it is added here to make the result
  // comparable with protected_bytes.
  all.insert(all.end(), {0, 0});
  return all;
}

TEST(RecoveryRecordThreads, WrittenRecordLoadsBackAndDoesNotDependOnThreads) {
  std::vector<uint64_t> offsets;
  const Bytes one = protected_bytes(3 << 20, 5, 1, &offsets);
  const Bytes four = protected_bytes(3 << 20, 5, 4, &offsets);
  EXPECT_TRUE(one == four);
  TempFd f;
  write_all(f.fd, one);
  RecoveryRecord rec;
  ASSERT_EQ(recovery_load(f.fd, one.size(), &rec), 1);
  EXPECT_EQ(rec.geo.covered_size, 3u << 20);
  EXPECT_EQ(rec.entry_offsets, offsets);
  EXPECT_EQ(rec.copies_whole, 3);
  EXPECT_EQ(rec.end_offset + 2, one.size());
  RecoveryDamage damage;
  ASSERT_EQ(recovery_check(f.fd, one.size(), &rec, 2, &damage), 0);
  EXPECT_TRUE(damage.bad_blocks.empty());
  EXPECT_EQ(damage.header_damaged, 0);
  // The record is the last entry: its header at the covered size verifies.
  FILE* stream = fdopen(dup(f.fd), "rb");
  ASSERT_NE(stream, nullptr);
  // The duplicated descriptor shares its offset with f.fd, so the position has to be set before
  // reading.
  fseeko(stream, 3 << 20, SEEK_SET);
  EntryInfo info{};
  ASSERT_EQ(read_entry_header(stream, &info), 0);
  EXPECT_EQ(recovery_entry_is_record(&info), 1);
  EXPECT_EQ(info.data_size, rec.end_offset - rec.data_offset);
  // read_entry_header allocates the name and the caller frees it. The fclose after it closes only
  // the duplicate; f closes its own descriptor.
  std::free(info.name);
  std::fclose(stream);
  // Parity stays within the percentage, the whole record within half a percent more.
  EXPECT_LE(rec.geo.parity_blocks * 4096.0, 0.05 * (3 << 20) + 4096);
  // The difference counts all that follows the covered bytes, end marker included; the limit is
  // 5.5 % of 3145728, about 173015 bytes.
  EXPECT_LE(one.size() - (3u << 20), 0.055 * (3 << 20));
}

TEST(RecoveryRecordThreads, DamageWithinReachIsRepairedByteForByte) {
  std::vector<uint64_t> offsets;
  const uint64_t covered = (5 << 20) + 1234;  // a partial last block
  const Bytes good = protected_bytes(covered, 5, 3, &offsets);
  // Whole blocks only: the division drops a partial block at the end, so the random choice below
  // does not pick it.
  const uint64_t blocks = good.size() / 4096;
  struct Case {
    const char* what;
    std::function<void(Bytes&, std::mt19937&)> damage;
  };
  const Case cases[] = {
      {"ten zeroed blocks anywhere",
       [&](Bytes& b, std::mt19937& rng) {
         for (int i = 0; i < 10; ++i) {
           const uint64_t at = rng() % blocks * 4096;
           std::fill(b.begin() + at, b.begin() + std::min<uint64_t>(at + 4096, b.size()), 0);
         }
       }},
      {"the last block (copy B, the end marker)",
       [&](Bytes& b, std::mt19937&) { std::fill(b.end() - 4096, b.end(), 0); }},
      {"the record's header and copy A",
       [&](Bytes& b, std::mt19937&) { std::fill(b.begin() + covered, b.begin() + covered + 8192, 0); }},
      {"a contiguous 1 % run",
       [&](Bytes& b, std::mt19937& rng) {
         // The run starts at any byte, not at a block boundary. Neighbouring blocks belong to
         // different stripes, so the loss of a little over 52 KB is spread over them instead of
         // using up the parity of one.
         const uint64_t run = b.size() / 100, at = rng() % (b.size() - run);
         std::fill(b.begin() + at, b.begin() + at + run, 0);
       }},
      // As dense as 1000 flips in a 90 MB archive: one per 90 KiB.
      {"scattered bit flips",
       [&](Bytes& b, std::mt19937& rng) {
         for (uint64_t i = 0; i < b.size() / 92160; ++i) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
       }},
      {"a cut-off tail", [&](Bytes& b, std::mt19937&) { b.resize(b.size() - 100); }},
  };
  for (const Case& c : cases) {
    // Fixed seeds make a failure repeatable. Cases that ignore rng do the same damage each time.
    for (unsigned seed = 1; seed <= 3; ++seed) {
      std::mt19937 rng(seed);
      Bytes bad = good;
      c.damage(bad, rng);
      RecoveryRepair result;
      RecoveryDamage damage;
      // The size of bad is passed on as the file size, so after the cut-off tail the record has to
      // be found in a file 100 bytes shorter.
      const Bytes fixed = repair(bad, &result, &damage);
      EXPECT_TRUE(fixed == good) << c.what << " seed " << seed;
      EXPECT_TRUE(result.still_bad.empty()) << c.what;
      EXPECT_EQ(damage.unrepairable_stripes, 0u) << c.what;
    }
  }
}

TEST(RecoveryRecordThreads, BeyondReachRebuildsWhatItCanAndLeavesIntactBytes) {
  std::vector<uint64_t> offsets;
  const uint64_t covered = 2 << 20;
  const Bytes good = protected_bytes(covered, 5, 2, &offsets);
  TempFd f;
  write_all(f.fd, good);
  RecoveryRecord rec;
  ASSERT_EQ(recovery_load(f.fd, good.size(), &rec), 1);
  const uint32_t S = rec.geo.stripes;
  const uint32_t p0 = recovery_stripe_parity(&rec.geo, 0);
  // With a single stripe, block 1 would belong to stripe 0 too, and the two kinds of damage below
  // could not be told apart.
  ASSERT_GE(S, 2u);
  // Stripe 0 loses one block more than its parity; stripe 1 loses one block.
  Bytes bad = good;
  // Block i of stripe s lies at block i * S + s, so with S = 4 and p0 = 2 this hits blocks 0, 4
  // and 8. The XOR changes four bits of every byte whatever its value, far more than a single-bit
  // fix can undo.
  for (uint32_t i = 0; i <= p0; ++i)
    for (uint64_t x = 0; x < 4096; ++x) bad[(uint64_t(i) * S) * 4096 + x] ^= 0x5a;
  std::fill(bad.begin() + 4096, bad.begin() + 8192, 0);
  RecoveryRepair result;
  RecoveryDamage damage;
  const Bytes fixed = repair(bad, &result, &damage);
  EXPECT_EQ(damage.unrepairable_stripes, 1u);
  // As S is at least 2, the lost blocks do not touch, and each gives a range of its own.
  ASSERT_EQ(result.still_bad.size(), p0 + 1);
  for (uint32_t i = 0; i <= p0; ++i) {
    EXPECT_EQ(result.still_bad[i].first, uint64_t(i) * S * 4096);
    EXPECT_EQ(result.still_bad[i].second, uint64_t(i) * S * 4096 + 4096);
  }
  // Stripe 1 is rebuilt; every other byte is as it was.
  Bytes expected = bad;
  // Starting from bad and not from good demands that the lost blocks of stripe 0 come out with
  // their damaged bytes unchanged.
  std::copy(good.begin() + 4096, good.begin() + 8192, expected.begin() + 4096);
  EXPECT_TRUE(fixed == expected);
}

TEST(RecoveryRecord, NoRecordIsNotFound) {
  TempFd f;
  Bytes b(100000, 'K');
  write_all(f.fd, b);
  RecoveryRecord rec;
  // A file without a record gives 0, where a found one gives 1.
  EXPECT_EQ(recovery_load(f.fd, b.size(), &rec), 0);
}

TEST(RecoveryRecord, PlanKeepsStripesWithinTheField) {
  for (uint64_t covered : {uint64_t{16}, uint64_t{4097}, uint64_t{1} << 20, uint64_t{90} << 20, uint64_t{1} << 40}) {
    for (int percent : {1, 5, 33, 100}) {
      RecoveryGeometry g;
      ASSERT_EQ(recovery_plan(covered, percent, &g), 0);
      uint64_t data = 0, parity = 0;
      for (uint32_t s = 0; s < std::min<uint32_t>(g.stripes, 3); ++s)
        EXPECT_LE(recovery_stripe_data(&g, s) + recovery_stripe_parity(&g, s), 255u);
      // The condition on g.stripes skips the sums for huge plans: 1 << 40 bytes are 268435456
      // blocks, which at 255 a stripe need over a million stripes. The totals are then not
      // compared either.
      for (uint32_t s = 0; s < g.stripes && g.stripes < 100000; ++s) {
        data += recovery_stripe_data(&g, s);
        parity += recovery_stripe_parity(&g, s);
      }
      if (g.stripes < 100000) {
        EXPECT_EQ(data, g.data_blocks);
        EXPECT_EQ(parity, g.parity_blocks);
      }
    }
  }
  RecoveryGeometry g;
  // Nothing to cover and percentages outside 1 to 100 are refused; both ends of that range are
  // accepted above.
  EXPECT_EQ(recovery_plan(0, 5, &g), -1);
  EXPECT_EQ(recovery_plan(100, 0, &g), -1);
  EXPECT_EQ(recovery_plan(100, 101, &g), -1);
}

}  // namespace

namespace {

TEST(RecoveryRecordThreads, SingleBitFlipsAreFixedBeyondTheParity) {
  std::vector<uint64_t> offsets;
  const Bytes good = protected_bytes(1 << 20, 5, 2, &offsets);
  TempFd f;
  write_all(f.fd, good);
  RecoveryRecord rec;
  ASSERT_EQ(recovery_load(f.fd, good.size(), &rec), 1);
  // Every data block of stripe 0 gets one flipped bit, at a different place each.
  Bytes bad = good;
  const uint32_t k = recovery_stripe_data(&rec.geo, 0);
  // More damaged blocks than parity blocks, so the parity alone could not bring the stripe back.
  ASSERT_GT(k, recovery_stripe_parity(&rec.geo, 0));
  // For i = 3 this flips bit 3 of byte 291 in the stripe's fourth block. One flip per block is
  // what keeps each block fixable by itself.
  for (uint32_t i = 0; i < k; ++i) bad[(uint64_t(i) * rec.geo.stripes) * 4096 + (i * 97) % 4096] ^= 1u << (i % 8);
  RecoveryRepair result;
  RecoveryDamage damage;
  EXPECT_TRUE(repair(bad, &result, &damage) == good);
  // Each block is mended by its own bit fix, so the stripe does not count as unrepairable despite
  // having k damaged blocks.
  EXPECT_EQ(damage.bit_fixes.size(), k);
  EXPECT_EQ(damage.unrepairable_stripes, 0u);
}

}  // namespace
