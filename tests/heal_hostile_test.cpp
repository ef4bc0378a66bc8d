// Hostile archives through the real executable: names at the edges of the
// name rules, size fields at 0, 1 and near 2^64, a hundred thousand tiny
// entries, an entry of several hundred MiB, and a compressed blob that
// expands far beyond its data_size.  Each must end with its message and
// status, hold to the no-loss check, and stay within a memory bound; the
// peak memory of the large runs is printed.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/checksum.h"
#include "archive/format.h"
#include "bch/registry.h"
#include "support/fixture.h"
#include "support/no_loss.h"

namespace {

using fixture::Bytes;
using fixture::Entry;
using fixture::RunResult;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Peak memory of a run against a bound in KiB.  Under the sanitizers the
// tool's memory is dominated by their own shadow and quarantine, so only
// the figure is printed there.
void expect_memory_below(long peak_kib, uint64_t bound_kib, const char* what) {
  std::printf("[ figures  ] %s: peak %ld KiB\n", what, peak_kib);
  if (!kSanitized) {
    EXPECT_LT(static_cast<uint64_t>(peak_kib), bound_kib) << what;
  }
}

class HealHostile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::make_temp_dir();
    path_ = dir_ + "/archive.kesto";
  }
  void TearDown() override { fixture::remove_tree(dir_); }

  // Runs the tool in place on `bytes` and holds the run to the no-loss check.
  RunResult heal(const Bytes& bytes, const std::vector<std::string>& extra) {
    fixture::write_file(path_, bytes);
    std::vector<std::string> args{KESTO_HEAL_EXE, path_};
    args.insert(args.end(), extra.begin(), extra.end());
    return fixture::run_in_place_checked(args, path_);
  }

  std::string dir_;
  std::string path_;
};

std::string corrupt_header(const std::string& path) {
  return "kesto_heal: " + path + " is truncated or has a corrupt entry header\n";
}

TEST_F(HealHostile, NamesAtTheEdgesOfTheRules) {
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {".", true},
      {"...", true},
      {"..b/..c", true},
      {"dir/", true},
      {"x/.", true},
      {"a/b../c", true},
      {std::string(65535, 'n'), true},
      {"/abs", false},
      {"..", false},
      {"../x", false},
      {"a/../b", false},
      {"a/..", false},
      // A NUL byte would hide a refused tail from every string reader.
      {std::string("a/..\0", 5), false},
      {std::string("..\0x", 4), false},
      {std::string("ok\0/../../etc", 13), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    const Bytes bytes = fixture::build_archive({fixture::entry(c.name, fixture::pseudo_random(50, 1))}).bytes;
    const RunResult r = heal(bytes, {"-e", "1"});
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.err, corrupt_header(path_));
    }
  }
}

TEST(HostileNames, HeaderReaderRefusesANameHoldingANul) {
  crc32_init();
  const Bytes bytes =
      fixture::build_archive({fixture::entry(std::string("a/..\0", 5), Bytes{'x'})}).bytes;
  FILE* f = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fseek(f, ARCHIVE_HEADER_SIZE, SEEK_SET), 0);
  EntryInfo info;
  EXPECT_EQ(read_entry_header(f, &info), -1);
  EXPECT_EQ(info.name, nullptr);
  std::fclose(f);
}

// One hostile entry between two sound ones, healed at level 1 so that every
// chosen entry is stripped and verified.
TEST_F(HealHostile, SizeFieldsAtZeroOneAndNearTwoToThe64) {
  static constexpr uint64_t kMax = ~uint64_t{0};
  const std::string unverified = ": stripped blob does not verify (SHA-256 mismatch after "
                                 "decompress); entry kept unchanged\n";
  struct Case {
    const char* label;
    Entry entry;
    int status;
    std::string err;  // with %p for the archive path, %n for the entry name
  };
  auto with = [](Entry e, auto change) {
    change(e);
    return e;
  };
  const Bytes text = fixture::text_like(4000, 7);
  std::vector<Case> cases = {
      {"empty_data", fixture::entry("h", {}), 0, ""},
      {"one_byte", fixture::entry("h", {0x5a}), 0, ""},
      {"empty_blob_with_layer", fixture::entry("h", {}, 0, 0x0003), 0, ""},
      {"stored_size_2_64", with(fixture::entry("h", Bytes(10, 1)), [](Entry& e) { e.stored_size = kMax; }),
       3, "kesto_heal: %p is truncated\n"},
      // Far past the end, but a position every file system can seek to.
      {"stored_size_2_40", with(fixture::entry("h", Bytes(10, 1)),
                                [](Entry& e) { e.stored_size = uint64_t{1} << 40; }),
       3, corrupt_header("%p")},
      {"stored_size_0_with_bytes",
       with(fixture::entry("h", Bytes(10, 1)), [](Entry& e) { e.stored_size = 0; }), 3,
       corrupt_header("%p")},
      {"blob_size_0", with(fixture::entry("h", Bytes(10, 1)), [](Entry& e) { e.blob_size = 0; }), 3,
       "kesto_heal: h" + unverified},
      {"blob_size_1", with(fixture::entry("h", Bytes(10, 1)), [](Entry& e) { e.blob_size = 1; }), 3,
       "kesto_heal: h" + unverified},
      {"blob_size_2_64", with(fixture::entry("h", Bytes(10, 1)), [](Entry& e) { e.blob_size = kMax; }), 3,
       "kesto_heal: h" + unverified},
      {"data_size_0_compressed", with(fixture::entry("h", text, 6), [](Entry& e) { e.data_size = 0; }), 3,
       "kesto_heal: h" + unverified},
      {"data_size_1_compressed", with(fixture::entry("h", text, 6), [](Entry& e) { e.data_size = 1; }), 3,
       "kesto_heal: h" + unverified},
      {"data_size_2_64_compressed", with(fixture::entry("h", text, 6), [](Entry& e) { e.data_size = kMax; }),
       3, "kesto_heal: h" + unverified},
      {"data_size_2_64_stored", with(fixture::entry("h", Bytes(10, 1)), [](Entry& e) { e.data_size = kMax; }),
       3, "kesto_heal: h" + unverified},
      {"data_size_2_64_layer", with(fixture::entry("h", Bytes(10, 1), 0, 0x0003),
                                    [](Entry& e) { e.data_size = kMax; }),
       3, "kesto_heal: h" + unverified},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes bytes = fixture::build_archive({fixture::entry("before", fixture::pseudo_random(30, 2)),
                                                c.entry,
                                                fixture::entry("after", fixture::pseudo_random(30, 3))})
                            .bytes;
    const RunResult r = heal(bytes, {"-e", "1"});
    std::string err = c.err;
    for (size_t at; (at = err.find("%p")) != std::string::npos;) err.replace(at, 2, path_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, err);
    // Nothing of what the sizes claim is allocated.
    if (!kSanitized) {
      EXPECT_LT(r.max_rss_kib, 64 * 1024);
    }
  }
}

TEST_F(HealHostile, CompressedBlobExpandingFarBeyondItsDataSize) {
  // 64 MiB of zeros in an lzip member of a few KiB, under a BCH layer,
  // with a data_size of 4 KiB.
  Entry bomb = fixture::entry("bomb", Bytes(64u << 20, 0), 9, 0x0050);
  bomb.data_size = 4096;
  const Bytes bytes = fixture::build_archive({bomb}).bytes;
  ASSERT_LT(bytes.size(), 1u << 20);
  const RunResult r = heal(bytes, {"-e", "0"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "kesto_heal: bomb: stripped blob does not verify (SHA-256 mismatch after "
                   "decompress); entry kept unchanged\n");
  // Bounded by the member's dictionary (32 MiB at level 9) and the
  // decoder's buffers, not by what the member expands to.
  expect_memory_below(r.max_rss_kib, 128 * 1024, "decompression bomb, 64 MiB in a 10 KiB member");
}

TEST_F(HealHostile, AHundredThousandTinyEntries) {
  // Fewer under the sanitizers, where the run takes several times as long.
  const int kCount = kSanitized ? 20000 : 100000;
  std::vector<Entry> entries;
  entries.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/e%06d", i % 97, i);
    entries.push_back(fixture::entry(name, Bytes(static_cast<size_t>(i % 3), static_cast<uint8_t>(i)), 0,
                            i % 2 ? 0x0001 : 0));
  }
  const Bytes bytes = fixture::build_archive(entries).bytes;
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = heal(bytes, {"-e", "2"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string summary = "kesto_heal: " + path_ + ": " + std::to_string(kCount) +
                              " healed, 0 unchanged, 0 skipped by selector, 0 "
                              "uncorrectable (kept), 0 bit error(s) corrected\n";
  ASSERT_GE(r.out.size(), summary.size());
  EXPECT_EQ(r.out.substr(r.out.size() - summary.size()), summary);
  std::printf("[ figures  ] %d tiny entries (%zu B): healed in %.2f s\n", kCount, bytes.size(),
              seconds);
  expect_memory_below(r.max_rss_kib, 100 * 1024, "tiny entries");
}

// Writes an archive holding one entry of `size` zero bytes stored without
// compression or layer; the stored bytes are a hole in a sparse file.
void write_sparse_archive(const std::string& path, uint64_t size) {
  const Bytes zeros(1u << 20, 0);
  Sha256Context ctx;
  sha256_init(&ctx);
  for (uint64_t done = 0; done < size; done += zeros.size())
    sha256_update(&ctx, zeros.data(), std::min<uint64_t>(zeros.size(), size - done));
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  Bytes head(16, 0);
  const char magic[] = "KSTO";
  std::copy(magic, magic + 4, head.begin());
  head[4] = 5;
  const std::string name = "large/zeros.img";
  const Bytes header = fixture::entry_header(name, 0, size, size, size, digest, 0100644,
                                             1700000000, 0);
  head.insert(head.end(), header.begin(), header.end());
  head.insert(head.end(), name.begin(), name.end());
  fixture::write_file(path, head);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const uint8_t end[2] = {0, 0};
  ASSERT_EQ(pwrite(fd, end, 2, static_cast<off_t>(head.size() + size)), 2);
  close(fd);
}

// Compares two files in chunks, without holding either whole.
bool same_file(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  std::vector<uint8_t> ba(1u << 20), bb(1u << 20);
  while (same) {
    const size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    const size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    same = na == nb && std::equal(ba.begin(), ba.begin() + static_cast<long>(na), bb.begin());
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

TEST_F(HealHostile, AnEntryOfSeveralHundredMiB) {
  // Smaller under the sanitizers, whose run time and memory grow several-fold.
  const uint64_t size = kSanitized ? (48u << 20) : (320u << 20);
  write_sparse_archive(path_, size);
  const std::string copy = dir_ + "/copy.kesto";
  ASSERT_EQ(fixture::run_program({"cp", "--sparse=always", path_, copy}).status, 0);

  // A scrub copies the entry as read: the same bytes, one stored buffer.
  RunResult r = fixture::run_program({KESTO_HEAL_EXE, path_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_file(path_, copy));
  expect_memory_below(r.max_rss_kib, (size >> 10) + 64 * 1024, "large entry, scrub");

  // Protecting it holds the stored bytes, the encoded bytes and the check
  // buffer at once.
  const std::string out = dir_ + "/protected.kesto";
  const auto start = std::chrono::steady_clock::now();
  r = fixture::run_program({KESTO_HEAL_EXE, path_, "-e", "1", "-o", out});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 0) << r.err;
  const BchPoly* poly = bch_poly_by_id(0x004d);  // t = 1, m = 22: the only fit
  char line[160];
  std::snprintf(line, sizeof line,
                "large/zeros.img: none -> 004d (m=22, t=1), stored %llu -> %llu B, 0 bit "
                "error(s) corrected\n",
                static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(bch_encoded_size(size, poly)));
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), line);
  std::printf("[ figures  ] %llu MiB entry protected at t=1 in %.1f s\n",
              static_cast<unsigned long long>(size >> 20), seconds);
  expect_memory_below(r.max_rss_kib, 3 * (size >> 10) + 64 * 1024, "large entry, -e 1");
  EXPECT_TRUE(same_file(path_, copy));

  // And back: stripping the layer gives the original archive again.
  const std::string back = dir_ + "/back.kesto";
  r = fixture::run_program({KESTO_HEAL_EXE, out, "-e", "0", "-o", back});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_file(back, copy));
}

}  // namespace
