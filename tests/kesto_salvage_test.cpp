// Salvage through the kesto executable: archives made by kesto -c, their
// headers damaged in every way the chain can break; -t, -T and -x report
// the damaged span in one line, go on with every entry after it, extract the
// survivors byte for byte and end with status 3.  An archive stored inside
// another one shows its entries only when the outer chain is broken.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/recovery.h"
#include "support/fixture.h"
#include "support/stored.h"

namespace {

using fixture::Bytes;
using fixture::RunResult;

class KestoSalvage : public testing::Test {
 protected:
  void SetUp() override { dir_ = fixture::make_temp_dir(); }
  void TearDown() override { fixture::remove_tree(dir_); }

  RunResult kesto(std::vector<std::string> args) { return fixture::run_in(dir_, KESTO_EXE, std::move(args)); }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void file(const std::string& rel, const Bytes& data) { fixture::write_file_with_dirs(path(rel), data); }
  fixture::RawArchive parse(const std::string& rel) {
    fixture::RawArchive raw;
    std::string why;
    EXPECT_TRUE(fixture::parse_archive(fixture::read_file(path(rel)), &raw, &why)) << why;
    return raw;
  }
  // A fresh, empty directory for one extraction.
  std::string fresh(const std::string& rel) {
    fixture::remove_tree(path(rel));
    std::filesystem::create_directories(path(rel));
    return path(rel);
  }

  std::string dir_;
};

std::string line(const std::string& archive, int64_t from, int64_t to) {
  return "kesto: " + archive + ": damaged bytes " + std::to_string(from) + ".." + std::to_string(to) +
         " skipped; entries there are lost\n";
}

const char* const CORRUPT = "kesto: a.kesto is truncated or has a corrupt entry header\n";
const char* const BAD_MAGIC = "kesto: a.kesto is not an kesto archive (bad magic/version)\n";
const char* const TRUNCATED = "kesto: a.kesto is truncated\n";
const char* const TRAILING = "kesto: a.kesto has trailing bytes after the end marker\n";

// Rewrites the header CRC-32 after a field of the header at offset was changed.
void recrc(Bytes& bytes, uint64_t offset) {
  const uint32_t crc = fixture::crc32_bitwise(&bytes[offset], 76);
  for (int i = 0; i < 4; ++i) bytes[offset + 76 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

void put64(Bytes& bytes, uint64_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(KestoSalvage, EveryKindOfHeaderDamage) {
  // Six files of mixed content, so entries of both compressed and stored
  // blobs, each with the default BCH layer.
  std::vector<std::pair<std::string, Bytes>> files;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "src/f" + std::to_string(i);
    const Bytes data = i % 2 ? fixture::pseudo_random(1500 + 700 * i, i) : fixture::text_like(4000 + 900 * i, i);
    file(name, data);
    files.push_back({name, data});
  }
  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "src"}).status, 0);
  fixture::drop_catalogs(path("a.kesto"));
  const Bytes pristine = fixture::read_file(path("a.kesto"));
  const fixture::RawArchive raw = parse("a.kesto");
  ASSERT_EQ(raw.entries.size(), 7u);  // "src/" and the six files
  ASSERT_EQ(raw.entries[3].name, "src/f2");
  auto at = [&](size_t i) { return int64_t(raw.entries[i].offset); };
  const int64_t size = int64_t(pristine.size());
  const int64_t last = 6;

  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* scan_message;
    std::vector<size_t> lost;  // entries (by index) that salvage cannot give
    int64_t from, to;          // the damaged span
  };
  const Case cases[] = {
      {"zeroed header", [&](Bytes& b) { std::memset(&b[at(3)], 0, 80); }, TRAILING, {3}, at(3), at(4)},
      {"flipped CRC byte", [&](Bytes& b) { b[at(3) + 78] ^= 0x01; }, CORRUPT, {3}, at(3), at(4)},
      {"impossible stored size",
       [&](Bytes& b) {
         put64(b, at(3) + 14, uint64_t{1} << 50);
         recrc(b, at(3));
       },
       TRUNCATED, {3}, at(3), at(4)},
      {"refused name", [&](Bytes& b) { b[at(3) + 80] = '/'; }, CORRUPT, {3}, at(3), at(4)},
      {"stray end marker", [&](Bytes& b) { b[at(2)] = b[at(2) + 1] = 0; }, TRAILING, {2}, at(2), at(3)},
      {"stored bytes past the end",
       [&](Bytes& b) {
         put64(b, at(last) + 14, raw.entries[last].stored.size() + 1000);
         recrc(b, at(last));
       },
       CORRUPT, {6}, at(last), size - 2},
      {"truncated mid-entry", [&](Bytes& b) { b.resize(at(5) + 80 + 6 + 10); }, CORRUPT, {5, 6}, at(5),
       at(5) + 96},
      {"zeroed archive header", [&](Bytes& b) { std::memset(b.data(), 0, 16); }, BAD_MAGIC, {}, 0, 16},
      {"trailing garbage",
       [&](Bytes& b) {
         const Bytes junk = fixture::pseudo_random(64, 99);
         b.insert(b.end(), junk.begin(), junk.end());
       },
       TRAILING, {}, size - 2, size + 64},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = pristine;
    c.damage(damaged);
    fixture::write_file(path("a.kesto"), damaged);
    const std::string expected_err = std::string(c.scan_message) + line("a.kesto", c.from, c.to);
    auto is_lost = [&](size_t i) { return std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end(); };

    RunResult r = kesto({"-t", "a.kesto"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, expected_err);
    for (size_t i = 0; i < raw.entries.size(); ++i)
      EXPECT_EQ(r.out.find(" " + raw.entries[i].name + "\n") != std::string::npos, !is_lost(i)) << i;

    r = kesto({"-T", "a.kesto"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, expected_err);
    const size_t kept = raw.entries.size() - c.lost.size();
    EXPECT_EQ(r.out, "kesto: a.kesto: " + std::to_string(kept) + " entries: " + std::to_string(kept) +
                         " intact, 0 corrected in memory, 0 rebuilt from the record in memory, 0 "
                         "recovered by candidate repair, 0 "
                         "unrecoverable; 0 bit error(s) corrected\n");

    const std::string out = fresh("out");
    r = kesto({"-x", "a.kesto", "-C", "out"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, expected_err);
    for (size_t i = 0; i < files.size(); ++i) {
      const bool lost = is_lost(i + 1);
      EXPECT_EQ(fixture::file_exists(out + "/" + files[i].first), !lost) << files[i].first;
      if (!lost) {
        EXPECT_EQ(fixture::read_file(out + "/" + files[i].first), files[i].second) << files[i].first;
      }
    }
  }
}

// What storage does: a zeroed 4 KiB block at an aligned place that holds an
// entry header.  That entry is lost; the one whose tail shares the block is
// either corrected or reported; every other entry comes back byte for byte.
TEST_F(KestoSalvage, ZeroedAlignedBlockOverAHeader) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "src/g" + std::to_string(i);
    files.push_back({name, fixture::pseudo_random(6000 + 111 * i, 40 + i)});
    file(name, files.back().second);
  }
  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "src"}).status, 0);
  fixture::drop_catalogs(path("a.kesto"));
  Bytes bytes = fixture::read_file(path("a.kesto"));
  const fixture::RawArchive raw = parse("a.kesto");
  const size_t k = 5;  // the entry of src/g4
  const uint64_t block = raw.entries[k].offset / 4096 * 4096;
  ASSERT_LT(raw.entries[k].offset + 80, block + 4096);
  ASSERT_GT(raw.entries[k + 1].offset, block + 4096);
  std::memset(&bytes[block], 0, 4096);
  fixture::write_file(path("a.kesto"), bytes);

  const std::string out = fresh("out");
  const RunResult r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find(line("a.kesto", raw.entries[k].offset, raw.entries[k + 1].offset)), std::string::npos)
      << r.err;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string p = out + "/" + files[i].first;
    if (i + 1 == k) {
      EXPECT_FALSE(fixture::file_exists(p));
    } else if (i + 2 == k && !fixture::file_exists(p)) {
      EXPECT_NE(r.err.find("kesto: " + files[i].first + ": cannot be recovered; not extracted\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(fixture::read_file(p), files[i].second) << files[i].first;
    }
  }
}

// An archive stored without compression or BCH layer as an entry of another.
TEST_F(KestoSalvage, NestedArchive) {
  file("in/x", fixture::text_like(3000, 1));
  file("in/y", fixture::pseudo_random(2000, 2));
  file("first", fixture::text_like(1000, 3));
  file("last", fixture::pseudo_random(900, 4));
  ASSERT_EQ(kesto({"-c", "--no-solid", "inner.kesto", "-r", "0", "in"}).status, 0);
  fixture::drop_catalogs(path("inner.kesto"));
  const Bytes inner = fixture::read_file(path("inner.kesto"));
  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "-e", "0", "-0", "first", "inner.kesto", "last"}).status, 0);
  fixture::drop_catalogs(path("a.kesto"));
  const fixture::RawArchive raw = parse("a.kesto");
  ASSERT_EQ(raw.entries.size(), 3u);
  ASSERT_EQ(raw.entries[1].name, "inner.kesto");
  ASSERT_EQ(raw.entries[1].stored, inner);
  const fixture::RawArchive inner_raw = parse("inner.kesto");

  // Intact: nothing is resynchronised, the inner archive is one entry.
  RunResult r = kesto({"-t", "a.kesto"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("in/x"), std::string::npos);
  std::string out = fresh("out");
  r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fixture::read_file(out + "/inner.kesto"), inner);

  // The outer header of the inner archive damaged: salvage resumes at the
  // inner entries, which verify as any entry does, and gives them as entries.
  Bytes bytes = fixture::read_file(path("a.kesto"));
  bytes[raw.entries[1].offset + 30] ^= 0x20;
  fixture::write_file(path("a.kesto"), bytes);
  const int64_t inner_at = int64_t(raw.entries[1].offset + 80 + raw.entries[1].name.size());
  const std::string expected_err = std::string(CORRUPT) +
                                   line("a.kesto", raw.entries[1].offset, inner_at + int64_t(inner_raw.entries[0].offset)) +
                                   line("a.kesto", inner_at + int64_t(inner.size()) - 2, raw.entries[2].offset);
  out = fresh("out");
  r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, expected_err);
  for (const char* name : {"first", "in/x", "in/y", "last"})
    EXPECT_EQ(fixture::read_file(out + "/" + name), fixture::read_file(path(name))) << name;
  EXPECT_FALSE(fixture::file_exists(out + "/inner.kesto"));
}

// With a recovery record, salvage resumes only at the entry offsets it
// lists: the inner archive stays inside its lost outer entry.
TEST_F(KestoSalvage, RecordOffsetsLeaveNoConfusion) {
  file("in/x", fixture::text_like(3000, 1));
  file("first", fixture::text_like(1000, 3));
  file("last", fixture::pseudo_random(900, 4));
  ASSERT_EQ(kesto({"-c", "--no-solid", "inner.kesto", "-r", "0", "in"}).status, 0);
  fixture::drop_catalogs(path("inner.kesto"));
  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "-e", "0", "-0", "first", "inner.kesto", "last"}).status, 0);
  fixture::drop_catalogs(path("a.kesto"));
  const fixture::RawArchive raw = parse("a.kesto");
  ASSERT_EQ(raw.entries.size(), 3u);
  {
    const int fd = open(path("a.kesto").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    std::vector<uint64_t> offsets;
    for (const fixture::RawEntry& e : raw.entries) offsets.push_back(e.offset);
    ASSERT_EQ(recovery_write(fd, uint64_t(st.st_size) - 2, offsets, 5, 0, 1), 0);
    const uint8_t end_marker[2] = {0, 0};
    ASSERT_GE(lseek(fd, 0, SEEK_END), 0);  // after the record, where recovery_write ends the file
    ASSERT_EQ(write(fd, end_marker, 2), 2);
    close(fd);
  }
  Bytes bytes = fixture::read_file(path("a.kesto"));
  bytes[raw.entries[1].offset + 30] ^= 0x20;
  // Beyond the record's reach, so that salvage has to read past the header:
  // a second flip in its block and its stripe's only parity block damaged.
  bytes[raw.entries[1].offset + 40] ^= 0x01;
  {
    const int fd = open(path("a.kesto").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    RecoveryRecord rec;
    ASSERT_EQ(recovery_load(fd, bytes.size(), &rec), 1);
    close(fd);
    ASSERT_EQ(rec.geo.parity_blocks, 1u);
    bytes[rec.parity_offset] ^= 0xff;
    bytes[rec.parity_offset + 1000] ^= 0xff;
  }
  fixture::write_file(path("a.kesto"), bytes);

  const RunResult r = kesto({"-t", "a.kesto"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, std::string(CORRUPT) + line("a.kesto", raw.entries[1].offset, raw.entries[2].offset));
  EXPECT_NE(r.out.find(" first\n"), std::string::npos);
  EXPECT_NE(r.out.find(" last\n"), std::string::npos);
  EXPECT_EQ(r.out.find("in/x"), std::string::npos);
  EXPECT_EQ(r.out.find("recovery"), std::string::npos);
}

// Damage in several places: any thread count gives the same lines, in
// file order, and the same extracted files.
TEST_F(KestoSalvage, ParallelRunsGiveTheSameOutput) {
  for (int i = 0; i < 12; ++i) file("src/h" + std::to_string(i), fixture::text_like(3000 + 500 * i, 60 + i));
  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "src"}).status, 0);
  fixture::drop_catalogs(path("a.kesto"));
  Bytes bytes = fixture::read_file(path("a.kesto"));
  const fixture::RawArchive raw = parse("a.kesto");
  for (size_t k : {2, 6, 7, 11}) bytes[raw.entries[k].offset + 50] ^= 0x04;
  fixture::write_file(path("a.kesto"), bytes);
  std::vector<RunResult> runs;
  for (const char* threads : {"1", "4"}) {
    const std::string out = fresh(std::string("out") + threads);
    runs.push_back(kesto({"-T", "-j", threads, "a.kesto"}));
    runs.push_back(kesto({"-x", "-j", threads, "a.kesto", "-C", out}));
  }
  EXPECT_EQ(runs[0].status, 3);
  EXPECT_EQ(runs[1].status, 3);
  // Entries 6 and 7 are lost in one span.
  size_t spans = 0;
  for (size_t at = 0; (at = runs[0].err.find("damaged bytes", at)) != std::string::npos; ++at) ++spans;
  EXPECT_EQ(spans, 3u) << runs[0].err;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(runs[i].status, runs[i + 2].status);
    EXPECT_EQ(runs[i].out, runs[i + 2].out);
    EXPECT_EQ(runs[i].err, runs[i + 2].err);
  }
  for (int i = 0; i < 12; ++i) {
    const std::string name = "src/h" + std::to_string(i);
    EXPECT_EQ(fixture::read_file(path("out1/" + name)), fixture::read_file(path("out4/" + name))) << name;
  }
}

// The heal tool keeps its scan: a broken chain is refused, nothing salvaged.
TEST_F(KestoSalvage, HealRefusesABrokenChain) {
  file("src/a", fixture::text_like(3000, 5));
  file("src/b", fixture::text_like(3000, 6));
  ASSERT_EQ(kesto({"-c", "a.kesto", "-r", "0", "src"}).status, 0);
  Bytes bytes = fixture::read_file(path("a.kesto"));
  const fixture::RawArchive raw = parse("a.kesto");
  bytes[raw.entries[1].offset + 40] ^= 1;
  fixture::write_file(path("a.kesto"), bytes);
  const RunResult r = fixture::run_program({KESTO_HEAL_EXE, path("a.kesto")});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.find("damaged bytes"), std::string::npos);
  EXPECT_NE(r.err.find("is truncated or has a corrupt entry header"), std::string::npos) << r.err;
  EXPECT_EQ(fixture::read_file(path("a.kesto")), bytes);
}

}  // namespace
