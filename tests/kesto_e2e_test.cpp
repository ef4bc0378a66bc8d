// End-to-end tests of kesto through the real executable (and kesto_heal
// beside it): trees stored and extracted byte for byte with modes and times,
// damage put in at chosen stored bits, extraction next to symbolic links and
// existing files, and the exact exit statuses and messages.  Archives are
// checked with the fixture's own reader, independent of the library's.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "bch/candidates.h"
#include "bch/registry.h"
#include "support/fixture.h"
#include "support/stored.h"

namespace {

using fixture::Bytes;
using fixture::text;
using fixture::RunResult;

constexpr uint32_t ECC_FLAG = 1u << 18;

// CRC-16/IBM-3740 bit by bit: polynomial 0x1021, initial value 0xFFFF.
uint16_t crc16_bitwise(const uint8_t* data, size_t length) {
  uint16_t crc = 0xffff;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

uint16_t poly_id_of(uint32_t flags) {
  return static_cast<uint16_t>(((flags >> 24) & 0xffu) << 8 | ((flags >> 8) & 0xffu));
}

// The fixture's view of where an entry's stored bytes lie, for its damage helpers.
fixture::Placed placed(const fixture::RawEntry& e) {
  fixture::Placed p;
  p.header_offset = e.offset;
  p.stored_offset = e.offset + 80 + e.name.size();
  p.stored_size = e.stored.size();
  p.blob_size = e.blob_size;
  p.poly = (e.flags & ECC_FLAG) ? bch_poly_by_id(poly_id_of(e.flags)) : nullptr;
  return p;
}

struct Node {
  char type;  // 'f' file, 'd' directory, 'l' link, '?' other
  uint32_t mode;
  int64_t mtime;
  Bytes data;
  bool operator==(const Node& o) const {
    return type == o.type && mode == o.mode && mtime == o.mtime && data == o.data;
  }
};

// Everything below root, by relative path; symbolic links are not followed.
std::map<std::string, Node> snapshot(const std::string& root) {
  std::map<std::string, Node> nodes;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    Node n{'?', static_cast<uint32_t>(st.st_mode & 07777), st.st_mtim.tv_sec, {}};
    if (S_ISREG(st.st_mode)) {
      n.type = 'f';
      n.data = fixture::read_file(path);
    } else if (S_ISDIR(st.st_mode)) {
      n.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      n.type = 'l';
    }
    nodes[path.substr(root.size() + 1)] = n;
  }
  return nodes;
}

void set_mode_time(const std::string& path, mode_t mode, int64_t mtime) {
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class KestoE2E : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    archive_ = dir_ + "/a.kesto";
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  // kesto run in the test directory.
  RunResult kesto(std::vector<std::string> args, fixture::RunOptions options = {}) {
    return fixture::run_in(dir_, KESTO_EXE, std::move(args), std::move(options));
  }
  RunResult heal(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KESTO_HEAL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return fixture::run_program(argv);
  }

  std::string file(const std::string& rel, const Bytes& data, mode_t mode = 0644,
                   int64_t mtime = 1600000000) {
    const std::string path = dir_ + "/" + rel;
    fixture::write_file_with_dirs(path, data);
    set_mode_time(path, mode, mtime);
    return path;
  }
  std::string directory(const std::string& rel, mode_t mode = 0755, int64_t mtime = 1500000000) {
    const std::string path = dir_ + "/" + rel;
    std::filesystem::create_directories(path);
    set_mode_time(path, mode, mtime);
    return path;
  }

  // The entries less catalogs and the recovery record: in an archive of one
  // entry per file, those of its files.
  fixture::RawArchive parsed() {
    fixture::RawArchive raw;
    raw.entries = fixture::file_entries(fixture::read_file(archive_));
    return raw;
  }
  const fixture::RawEntry* entry(const fixture::RawArchive& raw, const std::string& name) {
    for (const auto& e : raw.entries)
      if (e.name == name) return &e;
    ADD_FAILURE() << "no entry " << name;
    return nullptr;
  }

  std::string dir_;
  std::string archive_;
};

// A tree with nested directories, an empty file, a file larger than one
// codeword of the largest code, odd names and varied modes and times comes
// back byte for byte; the same tree gives the same archive twice.
TEST_F(KestoE2E, TreeRoundTripsWithModesAndTimes) {
  const Bytes big = fixture::pseudo_random(600000, 7);  // > 524265 bytes, one m=22, t=8 codeword
  ASSERT_GT(big.size(), bch_data_bytes(bch_poly_by_id(0x0050)));
  file("tree/empty", {}, 0600, 1000000000);
  file("tree/big.bin", big, 0640, 1700000001);
  file("tree/run.sh", text("#!/bin/sh\necho hi\n"), 0755, 86400);
  file("tree/a/b/c/deep.txt", fixture::text_like(5000, 3), 0444, 1234567890);
  file("tree/with space & 'quotes'.txt", text("spaces"), 0644, 1600000000);
  file("tree/\xc3\xbc" "n\xc3\xaf" "c\xc3\xb6" "de", text("utf-8 name"), 0644, 1600000002);
  file("tree/-dash", text("leading dash"), 0644, 1600000003);
  file("tree/...", text("three dots"), 0644, 1600000004);
  file("tree/..x", text("dots then x"), 0644, 1600000005);
  file("tree/new\nline", text("newline in the name"), 0644, 1600000006);
  directory("tree/emptydir", 0700, 1400000000);
  directory("tree/a/b/c", 0750, 1300000000);
  directory("tree/a/b", 0755, 1300000001);
  directory("tree/a", 0711, 1300000002);
  directory("tree", 0755, 1300000003);

  RunResult r = kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "tree"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Bytes first = fixture::read_file(archive_);

  // Pre-order, children in byte order, directories named with a trailing "/".
  std::vector<std::string> names;
  for (const auto& item : parsed().entries) names.push_back(item.name);
  const std::vector<std::string> expected{
      "tree/", "tree/-dash", "tree/...", "tree/..x", "tree/a/", "tree/a/b/", "tree/a/b/c/",
      "tree/a/b/c/deep.txt", "tree/big.bin", "tree/empty", "tree/emptydir/", "tree/new\nline",
      "tree/run.sh", "tree/with space & 'quotes'.txt", "tree/\xc3\xbc" "n\xc3\xaf" "c\xc3\xb6" "de"};
  EXPECT_EQ(names, expected);
  // The big file spans several codewords of the largest t=8 code.
  const fixture::RawArchive raw = parsed();
  const fixture::RawEntry* e = entry(raw, "tree/big.bin");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(poly_id_of(e->flags), 0x0050);
  EXPECT_GT(fixture::codewords(e->blob_size, bch_poly_by_id(0x0050)).size(), 1u);

  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "tree"}).status, 0);
  EXPECT_EQ(fixture::read_file(archive_), first);

  directory("out");
  r = kesto({"-x", "a.kesto", "-C", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot(dir_ + "/out/tree"), snapshot(dir_ + "/tree"));
  EXPECT_EQ(snapshot(dir_ + "/out").count("tree"), 1u);
  EXPECT_TRUE(fixture::names_with_prefix(dir_ + "/out/tree", ".kesto-tmp-").empty());
}

// kesto_heal finds nothing to do in a fresh archive and writes it back unchanged.
TEST_F(KestoE2E, HealScrubsCreatedArchiveUnchanged) {
  file("d/x.txt", fixture::text_like(30000, 1));
  file("d/y.bin", fixture::pseudo_random(70000, 2));
  file("d/z", {});
  // A block and its catalog; or four entries and the catalog of their job.
  for (const auto& [layout, entries] : {std::pair<std::string, std::string>{"-B1MiB", "2"}, {"--no-solid", "5"}}) {
    ASSERT_EQ(kesto({"-c", "a.kesto", layout, "-r", "0", "-e", "3", "d"}).status, 0);
    const Bytes before = fixture::read_file(archive_);
    const RunResult r = heal({archive_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kesto_heal: " + archive_ + ": 0 healed, " + entries +
                         " unchanged, 0 skipped by selector, 0 uncorrectable (kept), "
                         "0 bit error(s) corrected\n");
    EXPECT_EQ(fixture::read_file(archive_), before);
  }
}

// t bit errors in every codeword are corrected in memory by -T and -x; the
// test tells the user to heal, and after kesto_heal it finds the archive clean.
TEST_F(KestoE2E, BitErrorsUpToTAreCorrectedInMemory) {
  const Bytes words = fixture::text_like(40000, 5);
  const Bytes noise = fixture::pseudo_random(3000, 6);
  file("src/words.txt", words);
  file("src/noise.bin", noise);
  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "-e", "3", "src"}).status, 0);  // t = 4
  Bytes bytes = fixture::read_file(archive_);
  const fixture::RawArchive raw = parsed();
  struct Damage {
    std::string name;
    int per_codeword;
  };
  int total = 0;
  for (const Damage& d : {Damage{"src/noise.bin", 4}, Damage{"src/words.txt", 3}}) {
    const fixture::RawEntry* e = entry(raw, d.name);
    ASSERT_NE(e, nullptr);
    const fixture::Placed p = placed(*e);
    ASSERT_NE(p.poly, nullptr);
    ASSERT_EQ(p.poly->t, 4);
    fixture::flip_per_codeword(bytes, p, d.per_codeword, 11);
    total += d.per_codeword * static_cast<int>(fixture::codewords(p.blob_size, p.poly).size());
  }
  fixture::write_file(archive_, bytes);
  const int noise_bits = 4 * static_cast<int>(fixture::codewords(
      entry(raw, "src/noise.bin")->blob_size, bch_poly_by_id(poly_id_of(entry(raw, "src/noise.bin")->flags))).size());
  const int words_bits = total - noise_bits;

  const std::string lines = "src/noise.bin: " + std::to_string(noise_bits) +
                            " bit error(s) corrected in memory\n"
                            "src/words.txt: " + std::to_string(words_bits) +
                            " bit error(s) corrected in memory\n";
  const std::string advice = "kesto: a.kesto: bit errors were corrected in memory only; run "
                             "kesto_heal a.kesto to write the corrections into the archive\n";
  RunResult r = kesto({"-T", "a.kesto"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines + "kesto: a.kesto: 4 entries: 2 intact, 2 corrected in memory, 0 "
                           "rebuilt from the record in memory, 0 recovered by candidate repair, 0 unrecoverable; " +
                       std::to_string(total) + " bit error(s) corrected\n");
  EXPECT_EQ(r.err, advice);

  directory("out");
  r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, lines);
  EXPECT_EQ(r.err, advice);
  EXPECT_EQ(fixture::read_file(dir_ + "/out/src/words.txt"), words);
  EXPECT_EQ(fixture::read_file(dir_ + "/out/src/noise.bin"), noise);
  EXPECT_EQ(fixture::read_file(archive_), bytes);  // reading never writes

  ASSERT_EQ(heal({archive_}).status, 0);
  r = kesto({"-T", "a.kesto"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kesto: a.kesto: 4 entries: 4 intact, 0 corrected in memory, 0 rebuilt from the "
                   "record in memory, 0 recovered by candidate repair, 0 unrecoverable; 0 bit error(s) corrected\n");
  EXPECT_EQ(r.err, "");
}

// t + 1 errors in one codeword of a t = 1 code, placed where the candidate
// search reaches the true data: -T and -x recover it, while kesto_heal,
// which strips only within t, must keep the entry as it is.
TEST_F(KestoE2E, CandidateRepairRecoversOneErrorBeyondT) {
  const Bytes data = text("forty bytes of plain text in one entry..");
  file("note.txt", data);
  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "-0", "poly=0001", "note.txt"}).status, 0);
  const Bytes clean = fixture::read_file(archive_);
  const fixture::RawArchive raw = parsed();
  const fixture::RawEntry* e = entry(raw, "note.txt");
  ASSERT_NE(e, nullptr);
  const fixture::Placed p = placed(*e);
  ASSERT_EQ(p.poly, bch_poly_by_id(0x0001));

  // Pairs of errors in the first codeword, until the search reaches the data.
  const uint64_t bits = bch_data_bytes(p.poly) * 8 + p.poly->parity_bits;
  Bytes damaged;
  for (uint64_t q = 0; q < bits && damaged.empty(); ++q) {
    for (uint64_t r = q + 1; r < bits && damaged.empty(); ++r) {
      Bytes trial = clean;
      for (uint64_t b : {q, r})
        trial[p.stored_offset + b / 8] ^= static_cast<uint8_t>(0x80u >> (b % 8));
      std::vector<uint8_t> out(16 * data.size());
      const int n = bch_blob_candidates(trial.data() + p.stored_offset, p.stored_size, data.size(),
                                        p.poly, out.data(), 16);
      for (int i = 0; i < n; ++i)
        if (std::equal(data.begin(), data.end(), out.begin() + i * data.size())) damaged = trial;
    }
  }
  ASSERT_FALSE(damaged.empty()) << "no pair of errors within the candidate search's reach";
  fixture::write_file(archive_, damaged);

  RunResult r = kesto({"-T", "a.kesto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "note.txt: recovered beyond the code's reach by a candidate repair\n"
                   "kesto: a.kesto: 2 entries: 1 intact, 0 corrected in memory, 0 rebuilt from the "
                   "record in memory, 1 recovered by candidate repair, 0 unrecoverable; 0 bit error(s) corrected\n");
  EXPECT_EQ(r.err, "kesto: a.kesto: some entries are beyond what kesto_heal can repair; extract "
                   "them and re-create the archive with kesto -c\n");
  directory("out");
  r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fixture::read_file(dir_ + "/out/note.txt"), data);
  EXPECT_EQ(heal({archive_}).status, 3);
}

// An entry that cannot be recovered is reported and left out; the others
// are extracted; no partial file remains; the status is 3.
TEST_F(KestoE2E, UnrecoverableEntryIsSkipped) {
  file("s/bad.txt", fixture::text_like(500, 1));
  file("s/good.txt", fixture::text_like(700, 2));
  ASSERT_EQ(kesto({"-c", "--no-solid", "a.kesto", "-r", "0", "-e", "0", "-0", "s"}).status, 0);
  Bytes bytes = fixture::read_file(archive_);
  const fixture::RawArchive raw = parsed();
  const fixture::RawEntry* e = entry(raw, "s/bad.txt");
  ASSERT_NE(e, nullptr);
  const fixture::Placed p = placed(*e);
  bytes[p.stored_offset + 100] ^= 0x10;
  fixture::write_file(archive_, bytes);
  char crc[128];
  std::snprintf(crc, sizeof crc,
                "kesto: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n",
                unsigned{crc16_bitwise(e->stored.data(), e->stored.size())},
                unsigned{crc16_bitwise(bytes.data() + p.stored_offset, p.stored_size)});

  RunResult r = kesto({"-T", "a.kesto"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "kesto: a.kesto: 4 entries: 3 intact, 0 corrected in memory, 0 rebuilt from the "
                   "record in memory, 0 recovered by candidate repair, 1 unrecoverable; 0 bit error(s) corrected\n");
  EXPECT_EQ(r.err, std::string(crc) + "kesto: s/bad.txt: cannot be recovered\n");

  directory("out");
  r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, std::string(crc) + "kesto: s/bad.txt: cannot be recovered; not extracted\n");
  EXPECT_FALSE(fixture::file_exists(dir_ + "/out/s/bad.txt"));
  EXPECT_EQ(fixture::read_file(dir_ + "/out/s/good.txt"), fixture::text_like(700, 2));
  EXPECT_TRUE(fixture::names_with_prefix(dir_ + "/out/s", ".kesto-tmp-").empty());
}

// A symbolic link where an entry's path goes is never written through: not as
// a directory on the way, not as a directory entry, and as the file itself
// it is kept without -f and replaced (not followed) with -f.
TEST_F(KestoE2E, ExtractionRefusesSymbolicLinks) {
  file("t/sub/inner.txt", text("inner"));
  file("t/name", text("new content"));
  file("t/plain", text("plain"));
  ASSERT_EQ(kesto({"-c", "a.kesto", "t"}).status, 0);
  const std::string outside = directory("outside");
  file("outside/victim", text("outside file"));
  directory("out/t");
  ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/out/t/sub").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (dir_ + "/out/t/name").c_str()), 0);

  RunResult r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "kesto: t/name: already exists; not overwritten (use -f to replace it)\n"
            "kesto: t/sub/: refusing to extract through the symbolic link t/sub\n"
            "kesto: t/sub/inner.txt: refusing to extract through the symbolic link t/sub\n");
  EXPECT_EQ(fixture::read_file(dir_ + "/out/t/plain"), text("plain"));
  EXPECT_EQ(fixture::read_file(outside + "/victim"), text("outside file"));
  EXPECT_FALSE(fixture::file_exists(outside + "/inner.txt"));

  r = kesto({"-x", "a.kesto", "-C", "out", "-f", "t/name"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat((dir_ + "/out/t/name").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(fixture::read_file(dir_ + "/out/t/name"), text("new content"));
  EXPECT_EQ(fixture::read_file(outside + "/victim"), text("outside file"));
}

// An existing file is kept without -f (status 2) and replaced with -f.
TEST_F(KestoE2E, ExistingFileKeptWithoutForce) {
  file("f/a.txt", text("from the archive"), 0600, 1111111111);
  file("f/b.txt", text("b"));
  ASSERT_EQ(kesto({"-c", "a.kesto", "f"}).status, 0);
  file("out/f/a.txt", text("already here"), 0644, 1222222222);

  RunResult r = kesto({"-x", "a.kesto", "-C", "out"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: f/a.txt: already exists; not overwritten (use -f to replace it)\n");
  EXPECT_EQ(fixture::read_file(dir_ + "/out/f/a.txt"), text("already here"));
  EXPECT_EQ(fixture::read_file(dir_ + "/out/f/b.txt"), text("b"));

  r = kesto({"-x", "a.kesto", "-C", "out", "-f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto out = snapshot(dir_ + "/out/f");
  EXPECT_EQ(out.at("a.txt"), (Node{'f', 0600, 1111111111, text("from the archive")}));
  EXPECT_TRUE(fixture::names_with_prefix(dir_ + "/out/f", ".kesto-tmp-").empty());
}

// Set-user-ID and set-group-ID are dropped unless --keep-setid asks for them.
TEST_F(KestoE2E, SetIdBitsOnlyOnRequest) {
  file("p/tool", text("#!/bin/sh\n"), 06755, 1600000000);
  file("p/sticky", text("x"), 01644, 1600000000);
  ASSERT_EQ(kesto({"-c", "a.kesto", "p"}).status, 0);
  directory("plain");
  directory("kept");
  ASSERT_EQ(kesto({"-x", "a.kesto", "-C", "plain"}).status, 0);
  ASSERT_EQ(kesto({"-x", "a.kesto", "-C", "kept", "--keep-setid"}).status, 0);
  EXPECT_EQ(snapshot(dir_ + "/plain").at("p/tool").mode, 0755u);
  EXPECT_EQ(snapshot(dir_ + "/plain").at("p/sticky").mode, 01644u);
  EXPECT_EQ(snapshot(dir_ + "/kept").at("p/tool").mode, 06755u);
}

// The listing: one line per entry from the headers; selectors and date filters.
TEST_F(KestoE2E, ListingWithSelectorsAndDates) {
  file("l/old.txt", fixture::text_like(1536, 1), 0644, 1577880000);   // 2020-01-01 12:00:00
  file("l/docs/new.txt", text("new"), 04755, 1623715200);             // 2021-06-15 00:00:00
  file("l/docs2/other", {}, 0600, 1640995199);                        // 2021-12-31 23:59:59
  directory("l/docs", 0755, 1609459200);                              // 2021-01-01
  directory("l/docs2", 0700, 1609459200);
  directory("l", 0755, 1609459200);
  ASSERT_EQ(kesto({"-c", "a.kesto", "poly=0x1", "-9", "l"}).status, 0);
  ASSERT_EQ(kesto({"-c", "b.kesto", "-e", "0", "l/docs2/other"}).status, 0);

  const std::string p = "0001 (m=7, t=1)    ";  // padded to the longest description
  const std::string l = "drwxr-xr-x        0 B  2021-01-01 00:00:00 UTC  " + p + "l/\n";
  const std::string docs = "drwxr-xr-x        0 B  2021-01-01 00:00:00 UTC  " + p + "l/docs/\n";
  const std::string nw = "-rwsr-xr-x        3 B  2021-06-15 00:00:00 UTC  " + p + "l/docs/new.txt\n";
  const std::string docs2 = "drwx------        0 B  2021-01-01 00:00:00 UTC  " + p + "l/docs2/\n";
  const std::string other = "-rw-------        0 B  2021-12-31 23:59:59 UTC  " + p + "l/docs2/other\n";
  const std::string old = "-rw-r--r--    1.5 KiB  2020-01-01 12:00:00 UTC  " + p + "l/old.txt\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, l + docs + nw + docs2 + other + old},
      {{"l/docs/"}, docs + nw},
      {{"l/docs2", "l/old.txt"}, docs2 + other + old},
      {{"--year", "2020"}, old},
      {{"--newer", "2021-06-15"}, nw + other},
      {{"--older=2021-06-14"}, l + docs + docs2 + old},
      {{"--older", "2021-12-31", "--newer", "2021-06-15 00:00:01"}, other},
      {{"--year=2021", "l/docs"}, docs + nw},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-t", "a.kesto"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = kesto(args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "");
  }
  const RunResult r = kesto({"-t", "b.kesto"});
  EXPECT_EQ(r.out, "-rw-------        0 B  2021-12-31 23:59:59 UTC  none" + std::string(15, ' ') +
                       "l/docs2/other\n");
}

// Date filters and selectors choose what -x extracts.
TEST_F(KestoE2E, ExtractionHonoursSelectorsAndDates) {
  file("e/keep/one", text("1"), 0644, 1600000000);
  file("e/keep/two", text("2"), 0644, 1500000000);
  file("e/other", text("3"), 0644, 1600000000);
  ASSERT_EQ(kesto({"-c", "a.kesto", "e"}).status, 0);
  directory("out");
  const RunResult r = kesto({"-x", "a.kesto", "-C", "out", "--newer", "2020-01-01", "e/keep"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto out = snapshot(dir_ + "/out");
  EXPECT_EQ(out.count("e/keep/one"), 1u);
  EXPECT_EQ(out.count("e/keep/two"), 0u);
  EXPECT_EQ(out.count("e/other"), 0u);
}

// The archive inside the tree it is made from is not stored in itself,
// neither the temporary file nor, on a second run, the archive it replaces.
TEST_F(KestoE2E, CreateLeavesOutItsOwnArchive) {
  file("w/file", text("data"));
  RunResult r = kesto({"-c", "w/self.kesto", "w"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = kesto({"-t", "w/self.kesto"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" w/file\n"), std::string::npos);
  EXPECT_EQ(r.out.find("kesto-tmp"), std::string::npos);

  // A second run meets the first archive in the tree and leaves it out.
  r = kesto({"-c", "w/self.kesto", "w/file", "w/self.kesto"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "kesto: w/self.kesto: is the archive being written; not stored\n");
  r = kesto({"-t", "w/self.kesto"});
  EXPECT_EQ(r.out.find("self.kesto"), std::string::npos);
}

// A create that fails part way leaves the old archive in place and no
// temporary file beside it.
TEST_F(KestoE2E, FailedCreateLeavesNoHalfArchive) {
  file("small", text("small"));
  ASSERT_EQ(kesto({"-c", "a.kesto", "small"}).status, 0);
  const Bytes before = fixture::read_file(archive_);
  file("big.bin", fixture::pseudo_random(400000, 9));
  fixture::RunOptions limited;
  limited.file_size_limit = 100000;
  limited.ignore_sigxfsz = true;
  const RunResult r = kesto({"-c", "a.kesto", "big.bin"}, limited);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: cannot write a.kesto: File too large\n");
  EXPECT_EQ(fixture::read_file(archive_), before);
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());
}

// Archives that cannot be opened or read: status 2 and 3 with their messages.
TEST_F(KestoE2E, UnreadableArchives) {
  RunResult r = kesto({"-T", "missing.kesto"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: cannot open missing.kesto: No such file or directory\n");
  fixture::write_file(archive_, text("not an archive at all"));
  for (const char* mode : {"-t", "-T", "-x"}) {
    r = kesto({mode, "a.kesto"});
    EXPECT_EQ(r.status, 3) << mode;
    EXPECT_EQ(r.err, "kesto: a.kesto is not an kesto archive (bad magic/version)\n") << mode;
  }
  r = kesto({"-x", "a.kesto", "-C", "nowhere"});
  EXPECT_EQ(r.status, 3);  // the archive is looked at before the directory
}

// Command-line errors: status 1 and the message, nothing created.
TEST_F(KestoE2E, CommandLineErrors) {
  file("x", text("x"));
  const std::string usage_head = "usage: " + std::string(KESTO_EXE) + " -c <archive.kesto>";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exact, or the first line when the usage text follows
    bool usage;
  };
  const Case cases[] = {
      {{}, "kesto: one of -c, -t, -T, -x, -P and -R is required\n", true},
      {{"-c", "-t", "n.kesto"}, "kesto: only one of -c, -t, -T, -x, -P and -R may be given\n",
       false},
      {{"-T", "--repair", "n.kesto"}, "kesto: only one of -c, -t, -T, -x, -P and -R may be given\n",
       false},
      {{"-c", "n.kesto"}, "kesto: -c needs at least one file or directory to store\n", false},
      {{"-t"}, "kesto: -t needs an archive\n", false},
      {{"-c", "n.kesto", "-e", "8", "x"}, "kesto: BCH level must be 0..7\n", false},
      {{"-c", "n.kesto", "x", "-e"}, "kesto: -e needs a level 0..7\n", false},
      {{"-c", "n.kesto", "poly=83", "x"},
       "kesto: unknown BCH polynomial '83' (want an id 0001..0052, hex or decimal)\n", false},
      {{"-t", "n.kesto", "-C", "d"}, "kesto: -C cannot be used with -t\n", false},
      {{"-T", "n.kesto", "-j", "0"}, "kesto: -j needs a thread count 1..1024, not '0'\n", false},
      {{"-T", "n.kesto", "--threads=1025"},
       "kesto: --threads needs a thread count 1..1024, not '1025'\n", false},
      {{"-x", "n.kesto", "-j+4"}, "kesto: -j needs a thread count 1..1024, not '+4'\n", false},
      {{"-T", "n.kesto", "--threads"}, "kesto: --threads needs a thread count 1..1024\n", false},
      {{"-c", "n.kesto", "x", "-r", "101"}, "kesto: -r needs a percentage 0..100, not '101'\n",
       false},
      {{"-c", "n.kesto", "x", "-r"}, "kesto: -r needs a percentage 0..100\n", false},
      {{"-t", "n.kesto", "-r", "5"}, "kesto: -r cannot be used with -t\n", false},
      {{"-R", "n.kesto", "-q", "-e", "3"}, "kesto: -e cannot be used with -R\n", false},
      {{"-P", "n.kesto", "sel"},
       "kesto: -P works on the whole archive and takes no selectors (sel)\n", false},
      {{"-c", "-", "x"},
       "kesto: -c needs an archive file; '-' (standard input) is only read, by -t, -T and -x\n",
       false},
      {{"--protect", "-"},
       "kesto: -P needs an archive file; '-' (standard input) is only read, by -t, -T and -x\n",
       false},
      {{"-t", "n.kesto", "--quietly"}, "kesto: unknown option --quietly\n", true},
      {{"-t", "n.kesto", "-5"}, "kesto: -5 cannot be used with -t\n", false},
      {{"-t", "n.kesto", "-f"}, "kesto: -f cannot be used with -t\n", false},
      {{"-T", "n.kesto", "--year", "2020"}, "kesto: --year cannot be used with -T\n", false},
      {{"-T", "n.kesto", "sel"},
       "kesto: -T tests the whole archive and takes no selectors (sel)\n", false},
      {{"-t", "n.kesto", "--newer", "2023-02-29"},
       "kesto: --newer: invalid date '2023-02-29' (want YYYY-MM-DD or YYYY-MM-DD HH:MM:SS, UTC)\n",
       false},
      {{"-t", "n.kesto", "--older"}, "kesto: --older needs a value\n", false},
      {{"-t", "n.kesto", "--year", "99"}, "kesto: --year needs four digits, not '99'\n", false},
      {{"-t", "n.kesto", "--newest"}, "kesto: unknown option --newest\n", true},
      {{"-c", "n.kesto", "-z", "x"}, "kesto: unknown option -z\n", true},
      {{"-c", "n.kesto", "../x"}, "kesto: ../x: only paths without '..' components can be stored\n",
       false},
      {{"-c", "n.kesto", "x", "--files-from="}, "kesto: --files-from needs a value\n", false},
      {{"-x", "n.kesto", "--json"}, "kesto: --json cannot be used with -x\n", false},
      {{"-t", "n.kesto", "--json", "-v"}, "kesto: --json and -v cannot be used together\n", false},
      {{"-T", "n.kesto", "--exclude", "*.o"}, "kesto: --exclude cannot be used with -T\n", false},
      {{"-x", "n.kesto", "--one-file-system"}, "kesto: --one-file-system cannot be used with -x\n",
       false},
      {{"-c", "n.kesto", "x", "-X"}, "kesto: -X needs a value\n", false},
      {{"-c", "n.kesto", "x", "--exclude="}, "kesto: --exclude needs a value\n", false},
      {{"-c", "n.kesto", "x", "--excludes"}, "kesto: unknown option --excludes\n", true},
      {{"-c", "n.kesto", "x", "--files-fromage"}, "kesto: unknown option --files-fromage\n", true},
      {{"-T", "n.kesto", "--files-from", "x"}, "kesto: --files-from cannot be used with -T\n",
       false},
      {{"-t", "-", "--files-from", "-"},
       "kesto: --files-from - and the archive - cannot both be standard input\n", false},
  };
  for (const Case& c : cases) {
    const RunResult r = kesto(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    if (c.usage) {
      EXPECT_EQ(r.err.substr(0, c.err.size() + usage_head.size()), c.err + usage_head)
          << testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fixture::file_exists(dir_ + "/n.kesto"));
  EXPECT_TRUE(fixture::names_with_prefix(dir_, ".kesto-tmp-").empty());

  RunResult r = kesto({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, usage_head.size()), usage_head);
  EXPECT_EQ(r.err, "");
  r = kesto({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kesto 0.1.0\n");
  r = fixture::run_program({KESTO_MOUNT_DAEMON, "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kesto_mount 0.1.0\n");
  // A list file that cannot be read is a system failure, before anything is made.
  r = kesto({"-c", "n.kesto", "--files-from", "no-such-list"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kesto: --files-from no-such-list: cannot read: No such file or directory\n");
  EXPECT_FALSE(fixture::file_exists(dir_ + "/n.kesto"));
  // "--" ends the options: a file named like one can be stored.
  file("-e", text("dash e"));
  r = kesto({"-c", "n.kesto", "--", "-e"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
