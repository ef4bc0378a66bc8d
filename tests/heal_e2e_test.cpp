// End-to-end tests of kesto_heal through the real executable: archives made
// by the fixture writer (and members made by the lzip program), damage put in
// at chosen bits, and the exact exit status, standard output and standard
// error compared; every run is also held to the no-loss check.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bch/registry.h"
#include "support/fixture.h"
#include "support/no_loss.h"

namespace {

using fixture::Bytes;
using fixture::Entry;
using fixture::RunResult;

// The name the tool prints for a protection, such as "000b (m=10, t=8)". Id 0 means no layer and
// has no registry entry to look up; any other id passed here must be registered.
std::string desc(uint16_t id) {
  if (id == 0) return "none";
  const BchPoly* p = bch_poly_by_id(id);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04x (m=%u, t=%u)", unsigned{id}, unsigned{p->m},
                unsigned{p->t});
  return buf;
}

// The line expected for an entry that was rewritten. Entries that are copied get no such line and
// show only in the summary counts.
std::string line(const std::string& name, uint16_t old_id, uint16_t new_id, uint64_t old_size,
                 uint64_t new_size, int bits) {
  return name + ": " + desc(old_id) + " -> " + desc(new_id) + ", stored " +
         std::to_string(old_size) + " -> " + std::to_string(new_size) + " B, " +
         std::to_string(bits) + " bit error(s) corrected\n";
}

// The last line of a completed run. The four entry counts are disjoint and add up to the number of
// entries in the archive. The bit count covers healed entries only, not the damage in kept ones.
std::string summary(const std::string& target, int healed, int unchanged, int skipped, int kept,
                    int bits) {
  return "kesto_heal: " + target + ": " + std::to_string(healed) + " healed, " +
         std::to_string(unchanged) + " unchanged, " + std::to_string(skipped) +
         " skipped by selector, " + std::to_string(kept) + " uncorrectable (kept), " +
         std::to_string(bits) + " bit error(s) corrected\n";
}

// One temporary directory with one archive in it, per test.
class HealE2E : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    path_ = dir_ + "/archive.kesto";
  }
  // GoogleTest calls this after a failed ASSERT too, so the directory goes away however the test
  // body ends.
  void TearDown() override { fixture::remove_tree(dir_); }

  // The result holds the intact bytes and the place of each entry, so a test can damage a copy and
  // later compare the healed file with the original.
  fixture::Built write(const std::vector<Entry>& entries, uint32_t archive_info = 0) {
    fixture::Built built = fixture::build_archive(entries, archive_info);
    fixture::write_file(path_, built.bytes);
    return built;
  }

  // Runs the tool without the no-loss check. Tests that write to another file or swap the archive
  // during the run use this and do their own checking.
  RunResult heal(std::vector<std::string> args, const fixture::RunOptions& options = {}) {
    args.insert(args.begin(), KESTO_HEAL_EXE);
    return fixture::run_program(args, options);
  }

  // Runs kesto_heal on the archive in place and holds the run to the no-loss check.
  RunResult heal_in_place(const std::vector<std::string>& extra,
                          const fixture::RunOptions& options = {}) {
    std::vector<std::string> args{KESTO_HEAL_EXE, path_};
    args.insert(args.end(), extra.begin(), extra.end());
    return fixture::run_in_place_checked(args, path_, options);
  }

  std::string dir_;
  std::string path_;
};

// A mixed archive that every protection is intact in.
std::vector<Entry> mixed_entries() {
  // Covers a compressed entry, raw ones, one with no layer, an empty one, a member made by another
  // program and a passthrough one. Several tests rely on the order and on which entries carry a
  // layer.
  std::vector<Entry> e(6);
  e[0].name = "notes.txt";
  e[0].data = fixture::text_like(3000, 1);
  e[0].compression = 6;
  e[0].poly_id = 0x000b;
  e[1].name = "raw.bin";
  e[1].data = fixture::pseudo_random(100, 2);
  e[1].poly_id = 0x0001;
  e[2].name = "plain.bin";
  e[2].data = fixture::pseudo_random(200, 3);
  // Even an entry without data can carry a layer.
  e[3].name = "empty";
  e[3].poly_id = 0x0005;
  e[4].name = "lzip/made.txt";
  e[4].data = fixture::text_like(20000, 4);
  e[4].compression = 9;
  // Comes back empty if the lzip program could not make it, which the scrub test checks before it
  // goes on.
  e[4].member = fixture::lzip_member(e[4].data, 9);
  e[4].poly_id = 0x0038;
  e[5].name = "kept/as-is";
  e[5].data = fixture::pseudo_random(64, 5);
  e[5].passthrough = true;
  e[5].poly_id = 0x0002;
  // Extra flag bits that a byte-for-byte comparison will miss if the tool drops them on copying.
  e[5].extra_flags = 1u << 16 | 1u << 20;
  return e;
}

TEST_F(HealE2E, PureScrubOfIntactArchiveIsByteIdentical) {
  const std::vector<Entry> entries = mixed_entries();
  ASSERT_FALSE(entries[4].member.empty()) << "the lzip program made no member";
  // A nonzero archive value, so that losing it during the rewrite would change the bytes.
  const fixture::Built built = write(entries, 0xdeadbeef);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);

  const RunResult r = heal_in_place({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // All six count as unchanged, including the one without a layer and the passthrough one.
  EXPECT_EQ(r.out, summary(path_, 0, 6, 0, 0, 0));
  EXPECT_EQ(fixture::read_file(path_), built.bytes);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  // Equal bytes cannot tell a rewrite from a run that did nothing; a different inode can, because
  // the new file takes the old one's place.
  EXPECT_NE(after.st_ino, before.st_ino) << "a scrub still rewrites the archive";
}

TEST_F(HealE2E, EmptyArchiveIsRewritten) {
  const fixture::Built built = write({});
  // With no entries the level has nothing to act on, yet the run succeeds and reports zeros.
  const RunResult r = heal_in_place({"-e", "4"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, summary(path_, 0, 0, 0, 0, 0));
  EXPECT_EQ(fixture::read_file(path_), built.bytes);
}

// Damage in every codeword heals back to exactly the intact bytes.
struct DamageCase {
  const char* label;
  uint16_t poly_id;
  size_t size;
  // Only 0 and -1 are told apart in the test: any value but -1 gives raw pseudo-random data.
  int compression;  // 0 raw; -1 a member made by the lzip program at level 6
  int flips;        // bits flipped per codeword
};

// GoogleTest finds this by argument type and prints the label instead of a dump of the structure's
// bytes.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.label; }

class HealDamage : public HealE2E, public testing::WithParamInterface<DamageCase> {};

TEST_P(HealDamage, HealsToTheIntactBytes) {
  const DamageCase& c = GetParam();
  std::vector<Entry> entries(2);
  // An undamaged neighbour comes first, so the damaged entry does not sit at the start of the
  // archive and the summary must show one healed and one unchanged.
  entries[0].name = "before.txt";
  entries[0].data = fixture::text_like(500, 7);
  entries[0].poly_id = 0x000b;
  entries[1].name = "damaged";
  entries[1].poly_id = c.poly_id;
  if (c.compression == -1) {
    entries[1].data = fixture::text_like(c.size, 8);
    entries[1].compression = 6;
    entries[1].member = fixture::lzip_member(entries[1].data, 6);
    ASSERT_FALSE(entries[1].member.empty());
  } else {
    entries[1].data = fixture::pseudo_random(c.size, 9);
  }
  // Writing the intact archive first yields the place of the entry, which is needed to aim the
  // flips at its codewords.
  const fixture::Built intact = write(entries);
  Bytes damaged = intact.bytes;
  const fixture::Placed& e = intact.entries[1];
  fixture::flip_per_codeword(damaged, e, c.flips, 3);
  // Every codeword gets the same number of flips, so the expected total is the product: 2 flips in
  // each of 3 codewords would be reported as 6 bits.
  const int bits = c.flips * static_cast<int>(fixture::codewords(e.blob_size, e.poly).size());
  // Makes sure that the damage really changed something. For the empty blob, it shows that a layer
  // over no data still has bits to damage.
  ASSERT_NE(damaged, intact.bytes);
  fixture::write_file(path_, damaged);

  const RunResult r = heal_in_place({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The protection stays the same, so both the two ids and the two stored sizes are equal in the
  // line.
  EXPECT_EQ(r.out, line("damaged", c.poly_id, c.poly_id, e.stored_size, e.stored_size, bits) +
                       summary(path_, 1, 1, 0, 0, bits));
  EXPECT_TRUE(fixture::read_file(path_) == intact.bytes) << "healed bytes differ from the intact";
}

// "m10_t8_full" flips 8 bits per codeword, exactly what t = 8 can correct. The lambda turns labels
// into test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Codes, HealDamage,
    testing::Values(DamageCase{"m7_t1_many_chunks", 0x0001, 1000, 0, 1},
                    DamageCase{"m10_t8", 0x000b, 117, 0, 1},
                    DamageCase{"m10_t8_full", 0x000b, 117, 0, 8},
                    DamageCase{"m16_t32_lzip", 0x002e, 6000, -1, 1},
                    DamageCase{"m18_t8", 0x0038, 30000, 0, 1},
                    DamageCase{"m22_t8_two_chunks", 0x0050, 600000, 0, 1},
                    DamageCase{"m20_t2_lzip", 0x0042, 100000, -1, 2},
                    DamageCase{"empty_blob", 0x0016, 0, 0, 3}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.label); });

// -e and poly= choose the new protection per entry.
struct ReencodeCase {
  const char* label;
  std::vector<std::string> args;
  // In the order of the entries below: a100, b1000, c0, d-zip.
  uint16_t expected[4];  // new poly id of each entry; 0: none
};

void PrintTo(const ReencodeCase& c, std::ostream* os) { *os << c.label; }

class HealReencode : public HealE2E, public testing::WithParamInterface<ReencodeCase> {};

// Reads the chosen code back from the written headers and checks it against the stored size and
// the printed lines, so a wrong id in any one of them shows.
TEST_P(HealReencode, ChoosesTheExpectedCodes) {
  const ReencodeCase& c = GetParam();
  std::vector<Entry> entries(4);
  entries[0].name = "a100";
  entries[0].data = fixture::pseudo_random(100, 11);
  entries[0].poly_id = 0x0001;
  entries[1].name = "b1000";
  entries[1].data = fixture::pseudo_random(1000, 12);
  // Neither data nor a layer. A new layer is still put on it whenever the level is not 0.
  entries[2].name = "c0";
  entries[3].name = "d-zip";
  entries[3].data = fixture::pseudo_random(300, 13);
  entries[3].compression = 3;
  entries[3].poly_id = 0x0011;
  const fixture::Built built = write(entries);
  // The member of 300 random bytes is a little larger than its input; every
  // size from 255 to 463 bytes picks the same m = 12 codes.
  ASSERT_GE(built.entries[3].blob_size, 255u);
  ASSERT_LE(built.entries[3].blob_size, 463u);
  // Must agree with the poly ids set above, since it decides which entries are expected to count
  // as healed.
  const uint16_t old_ids[4] = {0x0001, 0, 0, 0x0011};

  const RunResult r = heal_in_place(c.args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  fixture::RawArchive out;
  ASSERT_TRUE(fixture::parse_archive(fixture::read_file(path_), &out));
  ASSERT_EQ(out.entries.size(), 4u);
  std::string lines;
  int healed = 0;
  for (int i = 0; i < 4; ++i) {
    // Bit 18 says whether there is a layer. The id is split: its high byte is in bits 24 to 31 and
    // its low byte in bits 8 to 15, so 0x003a has 0x00 on top and 0x3a in the lower place.
    const uint32_t flags = out.entries[i].flags;
    const uint16_t id = (flags & (1u << 18))
                            ? static_cast<uint16_t>((flags >> 24) << 8 | ((flags >> 8) & 0xff))
                            : 0;
    EXPECT_EQ(id, c.expected[i]) << entries[i].name;
    if (c.expected[i] != 0) {
      // The new stored size follows from the old blob size and the new code alone, because
      // re-encoding leaves the compressed blob as it is.
      EXPECT_EQ(out.entries[i].stored_size,
                bch_encoded_size(built.entries[i].blob_size, bch_poly_by_id(c.expected[i])));
    } else {
      // Without a layer the entry stores the bare blob.
      EXPECT_EQ(out.entries[i].stored_size, built.entries[i].blob_size);
    }
    // An entry that already has the chosen code prints nothing. At level 1 d-zip keeps 0x0011, so
    // three entries are healed and one is unchanged.
    if (c.expected[i] != old_ids[i]) {
      ++healed;
      // No damage was put in, so the bit count is 0 even though the entry was rewritten.
      lines += line(entries[i].name, old_ids[i], c.expected[i], built.entries[i].stored_size,
                    out.entries[i].stored_size, 0);
    }
  }
  EXPECT_EQ(r.out, lines + summary(path_, healed, 4 - healed, 0, 0, 0));
}

// The code depends on the blob size as well as the level: level 4 gives 0x000b for 100 bytes,
// 0x001a for 1000 and 0x0014 for d-zip. Levels 6 and 7 expect the same ids, as both mean t = 32. A
// pinned polynomial applies to every entry, whatever its size, and wins even over a later -e 0.
INSTANTIATE_TEST_SUITE_P(
    Levels, HealReencode,
    testing::Values(
        // a100: 100 bytes, b1000: 1000 bytes, c0: empty, d-zip: a member of 255..463 bytes.
        ReencodeCase{"e0", {"-e", "0"}, {0, 0, 0, 0}},
        ReencodeCase{"e1_same_code_is_unchanged", {"-e1"}, {0x0008, 0x0017, 0x0001, 0x0011}},
        ReencodeCase{"e2", {"--ecc", "2"}, {0x0009, 0x0018, 0x0002, 0x0012}},
        ReencodeCase{"e3", {"-e", "3"}, {0x000a, 0x0019, 0x0007, 0x0013}},
        ReencodeCase{"e4", {"--rs", "4"}, {0x000b, 0x001a, 0x000b, 0x0014}},
        ReencodeCase{"e5", {"-e", "5"}, {0x0010, 0x0021, 0x0010, 0x0015}},
        ReencodeCase{"e6", {"-e", "6"}, {0x0016, 0x0022, 0x0016, 0x0016}},
        ReencodeCase{"e7", {"-e", "7"}, {0x0016, 0x0022, 0x0016, 0x0016}},
        ReencodeCase{"poly_hex", {"poly=003a"}, {0x003a, 0x003a, 0x003a, 0x003a}},
        ReencodeCase{"poly_same_is_unchanged", {"poly=1"}, {0x0001, 0x0001, 0x0001, 0x0001}},
        ReencodeCase{"poly_overrides_level", {"poly=0x50", "-e", "0"},
                     {0x0050, 0x0050, 0x0050, 0x0050}}),
    [](const testing::TestParamInfo<ReencodeCase>& info) { return std::string(info.param.label); });

TEST_F(HealE2E, SelectorsChooseEntries) {
  std::vector<Entry> entries(4);
  const char* names[] = {"docs", "docs/a.txt", "docs2/b.txt", "src/c"};
  for (int i = 0; i < 4; ++i) {
    entries[i].name = names[i];
    entries[i].data = fixture::pseudo_random(40, 20 + i);
    entries[i].poly_id = 0x0001;
  }
  const fixture::Built built = write(entries);
  // All four entries have 40 bytes and the same code, so one stored size serves for every line.
  const uint64_t s = built.entries[0].stored_size;

  // "docs/" takes both the entry "docs" and what lies beneath it, but not "docs2/b.txt", which is
  // the one skipped entry.
  RunResult r = heal_in_place({"-e", "0", "docs/", "src/c"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, line("docs", 1, 0, s, 40, 0) + line("docs/a.txt", 1, 0, s, 40, 0) +
                       line("src/c", 1, 0, s, 40, 0) + summary(path_, 3, 0, 1, 0, 0));

  // Selectors that choose nothing: every entry is copied, the archive is still rewritten.
  const Bytes now = fixture::read_file(path_);
  // "doc" begins three of the names but is no whole path component of them, so it selects nothing
  // and all four entries are skipped.
  r = heal_in_place({"-e", "5", "nothing", "doc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, summary(path_, 0, 0, 4, 0, 0));
  EXPECT_EQ(fixture::read_file(path_), now);
}

// Damages the stored bytes of one passthrough entry heavily, then checks over two runs that its
// header and bytes are carried along as they are.
TEST_F(HealE2E, PassthroughIsNeverDecodedEvenWhenDamaged) {
  std::vector<Entry> entries(2);
  entries[0].name = "pass";
  entries[0].data = fixture::pseudo_random(100, 30);
  entries[0].poly_id = 0x0001;
  entries[0].passthrough = true;
  entries[1].name = "normal";
  entries[1].data = fixture::pseudo_random(100, 31);
  entries[1].poly_id = 0x0001;
  const fixture::Built built = write(entries);
  Bytes damaged = built.bytes;
  // Far beyond what t = 1 corrects: any decode attempt would fail loudly.
  for (uint64_t i = 0; i < built.entries[0].stored_size; ++i)
    fixture::flip_bit(damaged, built.entries[0], i, static_cast<int>(i % 8));
  fixture::write_file(path_, damaged);

  // The second round works on the output of the first, so it starts with "normal" already
  // stripped.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-e", "0"}, std::vector<std::string>{"-e", "0", "normal"}}) {
    const Bytes before = fixture::read_file(path_);
    const RunResult r = heal_in_place(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    fixture::RawArchive in;
    fixture::RawArchive out;
    ASSERT_TRUE(fixture::parse_archive(before, &in));
    ASSERT_TRUE(fixture::parse_archive(fixture::read_file(path_), &out));
    // The passthrough entry is compared on its own, because the archive as a whole shrinks when
    // "normal" loses its layer.
    EXPECT_EQ(out.entries[0].header, in.entries[0].header);
    EXPECT_EQ(out.entries[0].stored, in.entries[0].stored);
    // Two arguments mean the first round, in which "normal" still has a layer to strip.
    if (args.size() == 2) {
      EXPECT_EQ(r.out, line("normal", 1, 0, built.entries[1].stored_size, 100, 0) +
                           summary(path_, 1, 1, 0, 0, 0));
    } else {
      // In this round the selector names only "normal", yet "pass" counts as unchanged and not as
      // skipped: being passthrough is decided before the selectors.
      EXPECT_EQ(r.out, summary(path_, 0, 2, 0, 0, 0));  // normal has no layer any more
    }
  }
}

TEST_F(HealE2E, EntryBeyondTIsKeptAndTheRunEndsWith3) {
  std::vector<Entry> entries(3);
  entries[0].name = "fine";
  entries[0].data = fixture::pseudo_random(100, 40);
  entries[0].poly_id = 0x000a;
  entries[1].name = "ruined";
  entries[1].data = fixture::pseudo_random(100, 41);
  entries[1].poly_id = 0x000b;  // t = 8
  entries[2].name = "healable";
  entries[2].data = fixture::pseudo_random(100, 42);
  entries[2].poly_id = 0x000a;
  const fixture::Built built = write(entries);
  Bytes damaged = built.bytes;
  // 25 flips in a codeword are far more than the 8 this code can correct, so the decoder has to
  // report failure.
  fixture::flip_per_codeword(damaged, built.entries[1], 25);
  // 4 flips are exactly the limit of 0x000a, so this entry must still heal although the one before
  // it failed.
  fixture::flip_per_codeword(damaged, built.entries[2], 4);
  fixture::write_file(path_, damaged);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);

  const RunResult r = heal_in_place({});
  // Status 3 reports that an entry was kept, even though the run finished and replaced the
  // archive.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "kesto_heal: ruined: BCH decode failed (more than t=8 bit errors for poly 000b); "
            "entry kept unchanged\n");
  const uint64_t s = built.entries[2].stored_size;
  // One entry healed, one unchanged, one kept. The 4 bits are those of "healable"; the 25 in the
  // kept entry are not counted.
  EXPECT_EQ(r.out, line("healable", 0x000a, 0x000a, s, s, 4) + summary(path_, 1, 1, 0, 1, 4));
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the target is replaced despite the kept entry";
  // The kept entry keeps its damage; the others are intact again.
  Bytes expected = built.bytes;
  // The same call puts its flips in the same places, which rebuilds the damage that should have
  // survived in the kept entry.
  fixture::flip_per_codeword(expected, built.entries[1], 25);
  EXPECT_TRUE(fixture::read_file(path_) == expected);
}

// Blobs that do not verify, and headers whose sizes cannot hold their blob.
struct VerifyCase {
  const char* label;
  Entry entry;
  std::vector<std::string> args;
  // When true, the run must end with status 3 and a message on standard error that names the
  // entry.
  bool kept;  // false: the same-protection shortcut copies it without verifying
  // The layer's sizes disagree, so the old layer is refused as undecodable.
  bool undecodable = false;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.label; }

class HealVerify : public HealE2E, public testing::WithParamInterface<VerifyCase> {};

TEST_P(HealVerify, RefusesWhatDoesNotVerify) {
  const VerifyCase& c = GetParam();
  const fixture::Built built = write({c.entry});
  const RunResult r = heal_in_place(c.args);
  // Holds for every case: a kept entry and an entry copied by the shortcut both leave the
  // archive's bytes as they were.
  EXPECT_EQ(fixture::read_file(path_), built.bytes);
  // The layer is taken off before the blob is verified, so an entry with disagreeing layer sizes
  // gets the decode message and not the one about the digest.
  if (c.kept && c.undecodable) {
    const BchPoly* poly = bch_poly_by_id(c.entry.poly_id);
    ASSERT_NE(poly, nullptr);
    char id[8];
    std::snprintf(id, sizeof id, "%04x", unsigned{poly->id});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "kesto_heal: " + c.entry.name + ": BCH decode failed (more than t=" +
                         std::to_string(poly->t) + " bit errors for poly " + id +
                         "); entry kept unchanged\n");
    EXPECT_EQ(r.out, summary(path_, 0, 0, 0, 1, 0));
  } else if (c.kept) {
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "kesto_heal: " + c.entry.name +
                         ": stripped blob does not verify (SHA-256 mismatch after decompress); "
                         "entry kept unchanged\n");
    EXPECT_EQ(r.out, summary(path_, 0, 0, 0, 1, 0));
  } else {
    // Here an intact layer with an unchanged code is enough for a plain copy, so the wrong digest
    // goes unreported.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, summary(path_, 0, 1, 0, 0, 0));
  }
}

// The text is 2000 bytes long, which is why the cases below use 1999 and 2001 as sizes that are
// off by one.
Entry verify_entry(const char* name, int compression, uint16_t poly_id) {
  Entry e;
  e.name = name;
  e.data = fixture::text_like(2000, 50);
  e.compression = compression;
  e.poly_id = poly_id;
  return e;
}

// This helper and the two after it take and return the entry by value, so each case can change one
// field of a fresh entry inside the table.
Entry with_digest_flipped(Entry e) {
  e.bad_digest = true;
  return e;
}
Entry with_data_size(Entry e, uint64_t size) {
  // Changes only the size claimed for the data; the data itself keeps its length.
  e.data_size = size;
  return e;
}
Entry with_blob_size(Entry e, uint64_t size) {
  e.blob_size = size;
  return e;
}

// Sizes near 2^64 guard against wraparound: 2^64 - 6 plus 10 bytes of parity would come out as 4
// and look small enough to fit. The plain entry claiming 2001 of 2000 stored bytes is kept even
// without options, so the copying shortcut does not cover it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HealVerify,
    testing::Values(
        VerifyCase{"compressed_bad_digest", with_digest_flipped(verify_entry("z", 6, 0x001a)),
                   {"-e", "0"}, true},
        VerifyCase{"compressed_bad_digest_scrub_shortcut",
                   with_digest_flipped(verify_entry("z", 6, 0x001a)), {}, false},
        VerifyCase{"compressed_short_data_size",
                   with_data_size(verify_entry("z", 6, 0x001a), 1999), {"-e", "2"}, true},
        VerifyCase{"compressed_long_data_size",
                   with_data_size(verify_entry("z", 6, 0), 2001), {"-e", "2"}, true},
        VerifyCase{"raw_bad_digest", with_digest_flipped(verify_entry("r", 0, 0)), {"-e", "1"},
                   true},
        VerifyCase{"raw_blob_size_not_data_size", with_data_size(verify_entry("r", 0, 0x0013), 7),
                   {"-e", "0"}, true},
        // The header claims more blob than its stored bytes hold.
        VerifyCase{"plain_blob_beyond_stored", with_blob_size(verify_entry("big", 0, 0), 2001),
                   {}, true},
        VerifyCase{"ecc_blob_size_near_2_64",
                   with_blob_size(verify_entry("huge", 6, 0x0050), ~uint64_t{0} - 5), {}, true, true},
        VerifyCase{"ecc_blob_size_2_64",
                   with_blob_size(verify_entry("huge", 0, 0x0001), ~uint64_t{0}), {"-e", "0"},
                   true, true},
        VerifyCase{"ecc_sizes_disagree", with_blob_size(verify_entry("odd", 0, 0x0001), 1999),
                   {"-e", "0"}, true, true}),
    [](const testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.label); });

TEST_F(HealE2E, LockHeldByAnotherProcessIsRefused) {
  const fixture::Built built = write(mixed_entries());
  const int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // flock works per open file, so the lock taken here conflicts with the one the tool asks for on
  // its own descriptor. LOCK_NB makes the test fail at once instead of waiting.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const RunResult r = heal_in_place({"-e", "0"});
  // Closing the descriptor gives the lock back.
  close(fd);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto_heal: " + path_ + " is locked by another process; healing refused\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(HealE2E, ArchiveReplacedBeforeTheLockIsRefused) {
  write(mixed_entries());
  std::vector<Entry> other(1);
  other[0].name = "result-of-another-run";
  other[0].data = fixture::pseudo_random(500, 70);
  other[0].poly_id = 0x000e;
  // Built but first stored under another name in the same directory, so that a single rename can
  // put it in place of the archive.
  const Bytes newer = fixture::build_archive(other).bytes;
  fixture::write_file(dir_ + "/newer.kesto", newer);

  // The tool opens the old archive; the new one is renamed over it just
  // before the lock is granted, so the lock is held on an unlinked file.
  fixture::RunOptions swap;
  // The preloaded library gets both paths through the environment. The last setting is for builds
  // with AddressSanitizer, whose runtime otherwise refuses to start when another library is loaded
  // before it.
  swap.env = {std::string("LD_PRELOAD=") + KESTO_SWAP_ON_FLOCK,
              "KESTO_TEST_SWAP_FROM=" + dir_ + "/newer.kesto", "KESTO_TEST_SWAP_TO=" + path_,
              "ASAN_OPTIONS=verify_asan_link_order=0"};
  // Uses the unchecked runner, because the archive is meant to change during this run, by the swap
  // and not by the tool.
  const RunResult r = heal({path_, "-e", "0"}, swap);
  EXPECT_EQ(r.status, 2);
  // A lock on a file that is no longer at the path gets the same answer as a lock held by someone
  // else.
  EXPECT_EQ(r.err, "kesto_heal: " + path_ + " is locked by another process; healing refused\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fixture::read_file(path_) == newer) << "the other run's archive was overwritten";
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
}

TEST_F(HealE2E, LiveMountIsReportedWithItsMountPoint) {
  write(mixed_entries());
  ASSERT_EQ(mkdir((dir_ + "/mnt").c_str(), 0700), 0);
  // Relative arguments, resolved against the daemon's working directory.
  fixture::RunOptions in_dir;
  in_dir.cwd = dir_;
  // The options, the relative archive name and the "./" and trailing slash of the mount point all
  // have to be seen through to find that this daemon serves the archive given as an absolute path.
  fixture::Background daemon = fixture::start_background(
      {KESTO_MOUNT_EXE, "-o", "allow_other", "-cache", "64", "poly=0x3a", "archive.kesto",
       "./mnt/"},
      in_dir);
  ASSERT_GT(daemon.pid, 0);
  // Waits until the daemon reports that it is up; a run started earlier might not find the mount
  // yet.
  ASSERT_EQ(fixture::read_line(daemon), "ready");

  const RunResult r = heal_in_place({});
  // Stopped before the results are checked, and so before TearDown removes the directory it is
  // mounted in.
  fixture::stop_background(daemon);
  EXPECT_EQ(r.status, 2);
  // The mount point is printed as an absolute path, without the "./" and the trailing slash the
  // daemon was given.
  EXPECT_EQ(r.err, "kesto_heal: " + path_ + " is mounted on " + dir_ +
                       "/mnt; unmount it before healing (healing under a live mount would "
                       "corrupt the daemon's in-memory index)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(HealE2E, InPlaceGivesANewPrivateFileWhileOldReadersKeepTheOldBytes) {
  const fixture::Built built = write(mixed_entries());
  Bytes damaged = built.bytes;
  fixture::flip_per_codeword(damaged, built.entries[1]);
  fixture::write_file(path_, damaged);
  // A mode wider than 0600, so the check below can tell that the new file does not take over the
  // old permissions.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  // Opened before the run. It keeps the old file readable after its name has passed to the new
  // one.
  const int old_fd = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);

  const RunResult r = heal_in_place({});
  EXPECT_EQ(r.status, 0);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_TRUE(fixture::read_file(path_) == built.bytes);

  // One byte more than expected, so that a file that had grown would give a larger count instead
  // of being cut off unnoticed.
  Bytes old(damaged.size() + 1);
  const ssize_t n = pread(old_fd, old.data(), old.size(), 0);
  close(old_fd);
  ASSERT_EQ(n, static_cast<ssize_t>(damaged.size()));
  old.resize(static_cast<size_t>(n));
  EXPECT_TRUE(old == damaged);
}

TEST_F(HealE2E, RelativeOutputReplacesItAndLeavesTheSourceAlone) {
  const fixture::Built built = write(mixed_entries());
  Bytes damaged = built.bytes;
  fixture::flip_per_codeword(damaged, built.entries[0]);
  fixture::write_file(path_, damaged);
  const std::string out = dir_ + "/out.kesto";
  // An older file under the output name, which must be replaced as a whole.
  fixture::write_file(out, Bytes{'o', 'l', 'd'});

  fixture::RunOptions in_dir;
  in_dir.cwd = dir_;
  const RunResult r = heal({"archive.kesto", "-o", "out.kesto"}, in_dir);
  // The plain runner makes no no-loss check, so the run is described by hand: what source and
  // target held before and how the tool ended. Full paths are needed here, since only the tool
  // runs inside the directory.
  fixture::HealRun run;
  run.source = path_;
  run.source_before = damaged;
  run.target = out;
  run.target_before = Bytes{'o', 'l', 'd'};
  run.status = r.status;
  EXPECT_TRUE(fixture::check_no_loss(run));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const fixture::Placed& e = built.entries[0];
  // One flip went into each codeword of the entry, so the number of codewords is also the number
  // of bits corrected.
  const int bits = static_cast<int>(fixture::codewords(e.blob_size, e.poly).size());
  EXPECT_EQ(r.out, line("notes.txt", 0x000b, 0x000b, e.stored_size, e.stored_size, bits) +
                       summary("out.kesto", 1, 5, 0, 0, bits));
  EXPECT_TRUE(fixture::read_file(out) == built.bytes);
  // The source keeps its damage, because the corrected bytes go only to the output file.
  EXPECT_TRUE(fixture::read_file(path_) == damaged);
}

TEST_F(HealE2E, FailedRenameKeepsTheCompleteNewArchive) {
  const std::vector<Entry> entries = mixed_entries();
  const fixture::Built built = write(entries);
  const std::string out = dir_ + "/busy";
  // A file cannot be renamed over a directory, so the last step fails after the new archive has
  // been written in full.
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  fixture::write_file(out + "/inside", Bytes{'x'});

  const RunResult r = heal({path_, "-e", "0", "-o", out});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto_heal: cannot replace " + out + ": Is a directory\n");
  // The pass has run: its lines are out, the summary is not.
  std::string lines;
  // Entries 2 and 5 print no line: the first has no layer to strip, and the second is passthrough.
  for (int i : {0, 1, 3, 4}) {
    const fixture::Placed& e = built.entries[i];
    lines += line(entries[i].name, e.poly->id, 0, e.stored_size, e.blob_size, 0);
  }
  EXPECT_EQ(r.out, lines);
  fixture::HealRun run;
  run.source = path_;
  run.source_before = built.bytes;
  run.target = out;
  run.target_before = Bytes{};
  run.status = r.status;
  // Tells the check to expect the finished archive under its temporary name, as the rename that
  // should have moved it failed.
  run.kept_temp = true;
  EXPECT_TRUE(fixture::check_no_loss(run));
}

TEST_F(HealE2E, WriteFailureMidPassLeavesNothingBehind) {
  std::vector<Entry> entries(3);
  entries[0].name = "small";
  entries[0].data = fixture::pseudo_random(1000, 60);
  entries[0].poly_id = 0x0017;
  entries[1].name = "large";
  // Larger than the limit of 100000 bytes set below, while the first entry fits. The write
  // therefore fails in the second entry and not at the start.
  entries[1].data = fixture::pseudo_random(400000, 61);
  entries[1].poly_id = 0x0050;
  entries[2].name = "after";
  entries[2].data = fixture::pseudo_random(1000, 62);
  const fixture::Built built = write(entries);

  // The tool itself turns the file-size signal into a failed write, so the
  // outcome is the same whether the caller ignores SIGXFSZ or not.
  for (const bool caller_ignores : {true, false}) {
    SCOPED_TRACE(caller_ignores ? "SIGXFSZ ignored by the caller" : "SIGXFSZ at its default");
    fixture::RunOptions limited;
    // A write past this limit raises SIGXFSZ, which ends a process by default; if the signal is
    // ignored, the write fails with an error instead.
    limited.file_size_limit = 100000;
    limited.ignore_sigxfsz = caller_ignores;
    const RunResult r = heal_in_place({"-e", "0"}, limited);
    // The tool must end by itself and not be killed by the signal.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kesto_heal: cannot write " + path_ + "\n");
    // The first entry's line is already out when the write fails; there is no summary, and the
    // last entry is not reached.
    EXPECT_EQ(r.out, line("small", 0x0017, 0, built.entries[0].stored_size, 1000, 0));
    // Also a condition for the second round, which runs on the same archive.
    EXPECT_TRUE(fixture::read_file(path_) == built.bytes);
  }
}

TEST_F(HealE2E, RefusalsBeforeAnyOutput) {
  write(mixed_entries());
  Bytes trailing = fixture::read_file(path_);
  // A single byte after the end marker is enough to have the archive refused.
  trailing.push_back(0);
  const std::string bad = dir_ + "/trailing.kesto";
  fixture::write_file(bad, trailing);
  const std::string missing = dir_ + "/missing.kesto";

  // The second path goes through "sub", which does not exist, yet the message shows the shortened
  // path: "." and ".." are resolved in the text and not by the file system. A file that cannot be
  // opened gives status 2, a malformed archive 3.
  struct Case {
    std::string path;
    int status;
    std::string err;
  } cases[] = {
      {missing, 2, "kesto_heal: cannot open " + missing + ": No such file or directory\n"},
      {dir_ + "/./sub/../missing.kesto", 2,
       "kesto_heal: cannot open " + missing + ": No such file or directory\n"},
      {bad, 3, "kesto_heal: " + bad + " has trailing bytes after the end marker\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = heal({c.path, "-e", "0"});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // The refusals come before a temporary file is left in the directory.
    EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
  }
  EXPECT_TRUE(fixture::read_file(bad) == trailing);
}

}  // namespace

namespace {

// A member that expands to 256 MiB of zeros under a header that claims a
// terabyte of data: verification hashes the data as it is decompressed, so
// even in an address space of 256 MiB the entry gets the ordinary
// verification outcome, never an out-of-memory death.
TEST_F(HealE2E, ZeroBombUnderAHugeDataSizeIsKeptWithinBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#else
  Entry bomb;
  bomb.name = "bomb";
  // Three sizes disagree here: 10 bytes of data, a member that expands to 256 MiB, and a header
  // that claims 2^40 bytes.
  bomb.data = Bytes(10, 0);
  bomb.compression = 1;
  bomb.member = fixture::lzip_member(Bytes(256u << 20, 0), 0);
  bomb.data_size = uint64_t{1} << 40;
  const fixture::Built built = write({bomb});

  // The shell's limit is in KiB, and 262144 KiB are 256 MiB, so the expanded data alone would use
  // up the whole address space. The first word after the script becomes "$0", here the tool, and
  // exec lets it take the shell's place with the limit in force.
  const RunResult r = fixture::run_in_place_checked(
      {"sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$@\"", KESTO_HEAL_EXE, path_, "-e", "2"},
      path_);
  // The ordinary status for a kept entry; a failed allocation or a crash would not end with this
  // status and this message.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "kesto_heal: bomb: stripped blob does not verify (SHA-256 mismatch after "
                   "decompress); entry kept unchanged\n");
  EXPECT_EQ(fixture::read_file(path_), built.bytes);
#endif
}

}  // namespace
