// The salvage scan on archives made by the fixture writer: every kind of
// header damage leaves exactly the other entries and one damaged span where
// the lost ones were; a header that passes one CRC-32 by itself is never
// taken; an archive stored inside another is found only when the outer
// chain is broken, and never with the offsets a recovery record lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "archive/checksum.h"
#include "archive/salvage.h"
#include "support/fixture.h"

namespace {

using fixture::Bytes;

struct Result {
  int rc = -2;
  std::vector<int64_t> offsets;
  std::vector<std::string> names;
  std::vector<DamagedSpan> damaged;
};

Result salvage(const Bytes& bytes, std::vector<int64_t> known = {}) {
  const std::string dir = fixture::make_temp_dir();
  const std::string path = dir + "/a.kesto";
  fixture::write_file(path, bytes);
  Result r;
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  ArchiveIndex index{};
  r.rc = salvage_archive(fd, known, &index, &r.damaged);
  close(fd);
  for (uint64_t i = 0; i < index.count; ++i) {
    r.offsets.push_back(index.entries[i].offset);
    r.names.push_back(index.entries[i].name);
    if (i + 1 < index.count) {
      EXPECT_LE(index.entries[i].offset + int64_t(index.entries[i].span), index.entries[i + 1].offset);
    }
  }
  free_archive_index(&index);
  fixture::remove_tree(dir);
  return r;
}

// Five entries of every storage kind, so that the damaged one and its
// neighbours differ in layout.
std::vector<fixture::Entry> five() {
  std::vector<fixture::Entry> e(5);
  e[0].name = "a.txt";
  e[0].data = fixture::text_like(3000, 1);
  e[0].compression = 6;
  e[1].name = "dir/b.bin";
  e[1].data = fixture::pseudo_random(5000, 2);
  e[1].poly_id = 0x0001;
  e[2].name = "dir/c";
  e[2].data = fixture::text_like(9000, 3);
  e[2].compression = 9;
  e[2].poly_id = 0x0010;
  e[3].name = "d";
  e[3].data = fixture::pseudo_random(700, 4);
  e[4].name = "e/last";
  e[4].data = fixture::text_like(4000, 5);
  e[4].compression = 1;
  e[4].poly_id = 0x0020;
  return e;
}

int64_t off(const fixture::Built& b, size_t i) { return int64_t(b.entries[i].header_offset); }
int64_t end_of(const fixture::Built& b, size_t i) {
  return int64_t(b.entries[i].stored_offset + b.entries[i].stored_size);
}

TEST(Salvage, IntactChainHasNoDamage) {
  const fixture::Built b = fixture::build_archive(five());
  const Result r = salvage(b.bytes);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.names, (std::vector<std::string>{"a.txt", "dir/b.bin", "dir/c", "d", "e/last"}));
  EXPECT_TRUE(r.damaged.empty());
}

// Each kind of header damage, applied to the built archive; the entries
// that survive and the one damaged span expected.
struct Case {
  const char* what;
  void (*damage)(fixture::Built&);  // may also rebuild with altered entries
  std::vector<size_t> survivors;
  DamagedSpan (*span)(const fixture::Built&);
};

fixture::Built rebuilt(void (*alter)(std::vector<fixture::Entry>&)) {
  std::vector<fixture::Entry> e = five();
  alter(e);
  return fixture::build_archive(e);
}

const Case cases[] = {
    {"zeroed header",
     [](fixture::Built& b) { std::memset(&b.bytes[b.entries[2].header_offset], 0, 80); },
     {0, 1, 3, 4}, [](const fixture::Built& b) { return DamagedSpan{off(b, 2), off(b, 3)}; }},
    {"flipped CRC byte", [](fixture::Built& b) { b.bytes[b.entries[2].header_offset + 77] ^= 0x10; },
     {0, 1, 3, 4}, [](const fixture::Built& b) { return DamagedSpan{off(b, 2), off(b, 3)}; }},
    {"impossible stored size",
     [](fixture::Built& b) { b = rebuilt([](std::vector<fixture::Entry>& e) { e[2].stored_size = uint64_t{1} << 50; }); },
     {0, 1, 3, 4}, [](const fixture::Built& b) { return DamagedSpan{off(b, 2), off(b, 3)}; }},
    {"compression level 10",
     [](fixture::Built& b) { b = rebuilt([](std::vector<fixture::Entry>& e) { e[3].flags = 10; }); },
     {0, 1, 2, 4}, [](const fixture::Built& b) { return DamagedSpan{off(b, 3), off(b, 4)}; }},
    {"refused name",
     [](fixture::Built& b) { b = rebuilt([](std::vector<fixture::Entry>& e) { e[1].name = "../b.bin"; }); },
     {0, 2, 3, 4}, [](const fixture::Built& b) { return DamagedSpan{off(b, 1), off(b, 2)}; }},
    {"NUL byte in name", [](fixture::Built& b) { b.bytes[b.entries[1].header_offset + 82] = 0; },
     {0, 2, 3, 4}, [](const fixture::Built& b) { return DamagedSpan{off(b, 1), off(b, 2)}; }},
    {"stray end marker", [](fixture::Built& b) { b.bytes[b.entries[3].header_offset] = 0; },
     {0, 1, 2, 4}, [](const fixture::Built& b) { return DamagedSpan{off(b, 3), off(b, 4)}; }},
    {"stored bytes past the end",
     [](fixture::Built& b) { b = rebuilt([](std::vector<fixture::Entry>& e) { e[4].stored_size = 20000; }); },
     {0, 1, 2, 3}, [](const fixture::Built& b) { return DamagedSpan{off(b, 4), int64_t(b.bytes.size()) - 2}; }},
    {"truncated mid-entry", [](fixture::Built& b) { b.bytes.resize(b.entries[3].stored_offset + 100); },
     {0, 1, 2}, [](const fixture::Built& b) { return DamagedSpan{off(b, 3), int64_t(b.bytes.size())}; }},
    {"trailing garbage",
     [](fixture::Built& b) {
       const Bytes junk = fixture::pseudo_random(300, 9);
       b.bytes.insert(b.bytes.end(), junk.begin(), junk.end());
     },
     {0, 1, 2, 3, 4}, [](const fixture::Built& b) { return DamagedSpan{end_of(b, 4), int64_t(b.bytes.size())}; }},
    {"damaged end marker", [](fixture::Built& b) { b.bytes.back() = 7; },
     {0, 1, 2, 3, 4}, [](const fixture::Built& b) { return DamagedSpan{end_of(b, 4), int64_t(b.bytes.size())}; }},
    {"zeroed archive header", [](fixture::Built& b) { std::memset(b.bytes.data(), 0, 16); },
     {0, 1, 2, 3, 4}, [](const fixture::Built&) { return DamagedSpan{0, 16}; }},
    {"zeroed block over two headers",
     [](fixture::Built& b) {
       std::memset(&b.bytes[b.entries[2].header_offset - 10], 0, b.entries[3].header_offset + 90 - b.entries[2].header_offset);
     },
     {0, 1, 4}, [](const fixture::Built& b) { return DamagedSpan{off(b, 2), off(b, 4)}; }},
};

TEST(Salvage, EveryKindOfHeaderDamage) {
  const std::vector<std::string> all = {"a.txt", "dir/b.bin", "dir/c", "d", "e/last"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::Built b = fixture::build_archive(five());
    c.damage(b);
    const Result r = salvage(b.bytes);
    ASSERT_EQ(r.rc, 0);
    std::vector<std::string> names;
    std::vector<int64_t> offsets;
    for (size_t i : c.survivors) {
      names.push_back(all[i]);
      offsets.push_back(off(b, i));
    }
    EXPECT_EQ(r.names, names);
    EXPECT_EQ(r.offsets, offsets);
    const DamagedSpan want = c.span(b);
    ASSERT_EQ(r.damaged.size(), 1u);
    EXPECT_EQ(r.damaged[0].from, want.from);
    EXPECT_EQ(r.damaged[0].to, want.to);
  }
}

// The intact entry between the two damaged headers leads to no verifying
// header; its blob, checked against its CRC-16, confirms it.
TEST(Salvage, TwoDamagedPlacesGiveTwoSpans) {
  fixture::Built b = fixture::build_archive(five());
  b.bytes[b.entries[1].header_offset + 40] ^= 1;
  b.bytes[b.entries[3].header_offset + 3] ^= 1;
  const Result r = salvage(b.bytes);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.names, (std::vector<std::string>{"a.txt", "dir/c", "e/last"}));
  ASSERT_EQ(r.damaged.size(), 2u);
  EXPECT_EQ(r.damaged[0].from, off(b, 1));
  EXPECT_EQ(r.damaged[0].to, off(b, 2));
  EXPECT_EQ(r.damaged[1].from, off(b, 3));
  EXPECT_EQ(r.damaged[1].to, off(b, 4));
}

// A header that verifies on its own, planted in the stored bytes of an
// entry whose header is then destroyed: its stored bytes lead nowhere, so
// the scan passes it by and resumes at the next real entry.
TEST(Salvage, OneVerifyingHeaderAloneIsNotTrusted) {
  const uint8_t digest[32] = {};
  const Bytes fake = fixture::entry_header("fake", 0, 10, 10, 10, digest, 0100644, 0, 0);
  std::vector<fixture::Entry> e = five();
  e[3].data.assign(fake.begin(), fake.end());
  e[3].data.insert(e[3].data.end(), {'f', 'a', 'k', 'e'});
  e[3].data.resize(400, 'x');
  fixture::Built b = fixture::build_archive(e);
  std::memset(&b.bytes[b.entries[3].header_offset], 0xff, 80);
  const Result r = salvage(b.bytes);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.names, (std::vector<std::string>{"a.txt", "dir/b.bin", "dir/c", "e/last"}));
  ASSERT_EQ(r.damaged.size(), 1u);
  EXPECT_EQ(r.damaged[0].from, off(b, 3));
  EXPECT_EQ(r.damaged[0].to, off(b, 4));
}

TEST(Salvage, NoArchiveAndOtherVersionsAreRefused) {
  EXPECT_EQ(salvage(fixture::pseudo_random(5000, 7)).rc, -1);
  EXPECT_EQ(salvage(Bytes{'K', 'S'}).rc, -1);
  fixture::Built v4 = fixture::build_archive(five(), 0, 4);
  v4.bytes[v4.entries[1].header_offset] ^= 1;
  EXPECT_EQ(salvage(v4.bytes).rc, -1);
}

// An archive stored uncompressed as the middle entry of another one.
struct Nested {
  fixture::Built outer;
  fixture::Built inner;
  uint64_t inner_at;  // where the inner archive starts in the outer
};

Nested nested() {
  std::vector<fixture::Entry> in(2);
  in[0].name = "inner/x";
  in[0].data = fixture::text_like(2000, 11);
  in[0].compression = 6;
  in[1].name = "inner/y";
  in[1].data = fixture::pseudo_random(1500, 12);
  Nested n;
  n.inner = fixture::build_archive(in);
  std::vector<fixture::Entry> out(3);
  out[0].name = "first";
  out[0].data = fixture::text_like(1000, 13);
  out[1].name = "inner.kesto";
  out[1].data = n.inner.bytes;
  out[2].name = "last";
  out[2].data = fixture::pseudo_random(800, 14);
  out[2].poly_id = 0x0001;
  n.outer = fixture::build_archive(out);
  n.inner_at = n.outer.entries[1].stored_offset;
  return n;
}

TEST(Salvage, NestedArchiveIntactIsOneEntry) {
  const Nested n = nested();
  const Result r = salvage(n.outer.bytes);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.names, (std::vector<std::string>{"first", "inner.kesto", "last"}));
  EXPECT_TRUE(r.damaged.empty());
}

TEST(Salvage, NestedArchiveBehindADamagedHeaderShowsItsEntries) {
  Nested n = nested();
  n.outer.bytes[n.outer.entries[1].header_offset + 20] ^= 0x40;
  const Result r = salvage(n.outer.bytes);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.names, (std::vector<std::string>{"first", "inner/x", "inner/y", "last"}));
  ASSERT_EQ(r.damaged.size(), 2u);
  EXPECT_EQ(r.damaged[0].from, off(n.outer, 1));
  EXPECT_EQ(r.damaged[0].to, int64_t(n.inner_at + n.inner.entries[0].header_offset));
  EXPECT_EQ(r.damaged[1].from, int64_t(n.inner_at + n.inner.bytes.size() - 2));
  EXPECT_EQ(r.damaged[1].to, off(n.outer, 2));

  // With the offsets of the outer entries, the inner ones are never looked at.
  const Result known = salvage(n.outer.bytes, {off(n.outer, 0), off(n.outer, 1), off(n.outer, 2)});
  ASSERT_EQ(known.rc, 0);
  EXPECT_EQ(known.names, (std::vector<std::string>{"first", "last"}));
  ASSERT_EQ(known.damaged.size(), 1u);
  EXPECT_EQ(known.damaged[0].from, off(n.outer, 1));
  EXPECT_EQ(known.damaged[0].to, off(n.outer, 2));
}

// Known offsets resume where neither second check holds: the last entry,
// its blob damaged, before a destroyed end marker.  The search must lose it.
TEST(Salvage, KnownOffsetsNeedNoSecondCheck) {
  std::vector<fixture::Entry> e = five();
  e[4].poly_id = 0;
  fixture::Built b = fixture::build_archive(e);
  b.bytes[b.entries[3].header_offset + 1] ^= 0x80;
  fixture::flip_bit(b.bytes, b.entries[4], 10);
  b.bytes.resize(b.bytes.size() - 1);
  std::vector<int64_t> known;
  for (const fixture::Placed& p : b.entries) known.push_back(int64_t(p.header_offset));
  const Result searched = salvage(b.bytes);
  EXPECT_EQ(searched.names, (std::vector<std::string>{"a.txt", "dir/b.bin", "dir/c"}));
  const Result r = salvage(b.bytes, known);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.names, (std::vector<std::string>{"a.txt", "dir/b.bin", "dir/c", "e/last"}));
  ASSERT_EQ(r.damaged.size(), 2u);
  EXPECT_EQ(r.damaged[0].from, off(b, 3));
  EXPECT_EQ(r.damaged[0].to, off(b, 4));
  EXPECT_EQ(r.damaged[1].from, end_of(b, 4));
  EXPECT_EQ(r.damaged[1].to, int64_t(b.bytes.size()));
}

// A list that names no header after the damage (a stale or partial one)
// does not end the salvage: the rest is searched.
TEST(Salvage, KnownOffsetsThatRunOutFallBackToTheSearch) {
  fixture::Built b = fixture::build_archive(five());
  b.bytes[b.entries[2].header_offset + 5] ^= 0x02;
  const Result r = salvage(b.bytes, {off(b, 0), off(b, 1), off(b, 2) + 7});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.names, (std::vector<std::string>{"a.txt", "dir/b.bin", "d", "e/last"}));
  ASSERT_EQ(r.damaged.size(), 1u);
  EXPECT_EQ(r.damaged[0].from, off(b, 2));
  EXPECT_EQ(r.damaged[0].to, off(b, 3));
}

// A list whose every offset is one byte off (its CRCs valid): the record
// entry's own offset still verifies, but the headers listed before it fail,
// so the bytes up to it are searched and no intact entry is skipped.
TEST(Salvage, KnownOffsetsThatAreWrongAreNotTrustedOverIntactHeaders) {
  fixture::Built b = fixture::build_archive(five());
  std::fill(b.bytes.begin() + off(b, 1), b.bytes.begin() + off(b, 1) + 80, 0);
  const Result r = salvage(b.bytes, {off(b, 0) + 1, off(b, 1) + 1, off(b, 2) + 1, off(b, 3) + 1, off(b, 4)});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.names, (std::vector<std::string>{"a.txt", "dir/c", "d", "e/last"}));
  ASSERT_EQ(r.damaged.size(), 1u);
  EXPECT_EQ(r.damaged[0].from, off(b, 1));
  EXPECT_EQ(r.damaged[0].to, off(b, 2));
}

// A damaged header far before the next one, across several search windows:
// the next entry is found wherever it lies.
TEST(Salvage, ResumesAcrossLargeDamage) {
  std::vector<fixture::Entry> e = five();
  e[1].data = fixture::pseudo_random(9u << 20, 21);
  fixture::Built b = fixture::build_archive(e);
  b.bytes[b.entries[1].header_offset + 50] ^= 4;
  const Result r = salvage(b.bytes);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.names, (std::vector<std::string>{"a.txt", "dir/c", "d", "e/last"}));
  ASSERT_EQ(r.damaged.size(), 1u);
  EXPECT_EQ(r.damaged[0].to, off(b, 2));
}

}  // namespace
