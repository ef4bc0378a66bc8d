// Catalog data: records round trip through encode and decode, the bytes are
// the documented layout, and malformed or oversized data is refused with a
// reason while the records before the fault are kept.
#include "archive/catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes an integer seven bits at a time, lowest first, with the top bit set on each byte but the
// last: 624485 becomes e5 8e 26. The tests build their expected and malformed bytes with this,
// independently of the encoder they check. Zero still gives one byte, from the push after the
// loop.
void put_varint(std::vector<uint8_t>* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

// A string is its length as a varint and then its bytes, without a terminator, so it may hold NUL
// bytes.
void put_string(std::vector<uint8_t>* out, const std::string& s) {
  put_varint(out, s.size());
  out->insert(out->end(), s.begin(), s.end());
}

CatalogRecord file_in_block(const std::string& name, uint64_t block, uint64_t offset, uint64_t size) {
  CatalogRecord r;
  r.name = name;
  r.mode = 0100644;
  r.size = size;
  r.mtime = 1700000000;
  r.mtime_nsec = 123456789;
  r.uid = 1000;
  r.gid = 100;
  r.uname = "alice";
  r.gname = "users";
  r.place = CATALOG_PLACE_BLOCK;
  r.block = block;
  r.offset = offset;
  // A made-up digest, not the hash of any data. It changes with the block number, so records of
  // different blocks can be told apart; the cast keeps the low 8 bits, which lets the sum wrap for
  // large block numbers.
  for (int i = 0; i < 32; ++i) r.sha256[i] = static_cast<uint8_t>(i * 7 + block);
  return r;
}

// Compares what the encoding carries. The described flag is left out, because it tells where a
// record came from: false on the records built here, true on those decoded.
void expect_same(const CatalogRecord& a, const CatalogRecord& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.mode, b.mode) << a.name;
  EXPECT_EQ(a.size, b.size) << a.name;
  EXPECT_EQ(a.mtime, b.mtime) << a.name;
  EXPECT_EQ(a.mtime_nsec, b.mtime_nsec) << a.name;
  EXPECT_EQ(a.uid, b.uid) << a.name;
  EXPECT_EQ(a.gid, b.gid) << a.name;
  EXPECT_EQ(a.uname, b.uname) << a.name;
  EXPECT_EQ(a.gname, b.gname) << a.name;
  EXPECT_EQ(a.hardlink, b.hardlink) << a.name;
  EXPECT_EQ(a.target, b.target) << a.name;
  EXPECT_EQ(a.dev_major, b.dev_major) << a.name;
  EXPECT_EQ(a.dev_minor, b.dev_minor) << a.name;
  EXPECT_EQ(a.place, b.place) << a.name;
  // A record without data has no block, offset or digest in its encoded bytes, so there is nothing
  // to compare for it.
  if (a.place == CATALOG_PLACE_BLOCK) {
    EXPECT_EQ(a.block, b.block) << a.name;
    EXPECT_EQ(a.offset, b.offset) << a.name;
    EXPECT_EQ(0, std::memcmp(a.sha256, b.sha256, 32)) << a.name;
  }
  // The sizes must match before the loop indexes both lists. A failure here ends this function but
  // not the test that called it.
  ASSERT_EQ(a.xattrs.size(), b.xattrs.size()) << a.name;
  for (size_t i = 0; i < a.xattrs.size(); ++i) {
    EXPECT_EQ(a.xattrs[i].name, b.xattrs[i].name) << a.name;
    EXPECT_EQ(a.xattrs[i].value, b.xattrs[i].value) << a.name;
  }
}

// Every node kind, names that share prefixes (and one shorter than the one
// before), extreme values of every integer field, binary xattr values.
std::vector<CatalogRecord> every_kind() {
  std::vector<CatalogRecord> v;
  CatalogRecord dir;
  dir.name = "top/";
  dir.mode = 040755;
  dir.mtime = -1;  // before the epoch
  dir.mtime_nsec = 999999999;
  // The explicit length of 8 keeps the NUL bytes; without it the string would end at the first
  // one.
  dir.xattrs = {{"system.posix_acl_default", std::string("\x02\0\0\0\x01\0\x07\0", 8)},
                {"user.empty", ""}};
  v.push_back(dir);
  v.push_back(file_in_block("top/a", 1, 0, 10));
  v.push_back(file_in_block("top/ab", 1, 10, 0x7fffffffffffffffull));
  CatalogRecord link;
  link.name = "top/l";
  link.mode = 0120777;
  link.target = "../elsewhere";
  // The two ends of the signed range are the largest zigzag values: INT64_MIN maps to UINT64_MAX
  // and INT64_MAX to one less, so both need the full ten varint bytes.
  link.mtime = INT64_MIN;
  v.push_back(link);
  CatalogRecord hard;
  hard.name = "top/sub/deeper/h";
  hard.mode = 0100600;
  hard.hardlink = true;
  hard.target = "top/a";
  hard.mtime = INT64_MAX;
  hard.uid = UINT32_MAX;
  hard.gid = UINT32_MAX;
  v.push_back(hard);
  CatalogRecord fifo;
  // Shares no leading byte with the name before it, so the stored prefix must fall back to 0 and
  // the whole name be written.
  fifo.name = "f";
  fifo.mode = 010644;
  v.push_back(fifo);
  CatalogRecord dev;
  dev.name = "f/dev";
  dev.mode = 060660;
  dev.dev_major = UINT32_MAX;
  dev.dev_minor = 0x12345678;
  // 255 bytes is the longest owner or group name allowed; 256 is refused in the tests below.
  dev.uname = std::string(255, 'u');
  dev.gname = std::string(255, 'g');
  v.push_back(dev);
  CatalogRecord entry;
  entry.name = "f/entry";
  entry.mode = 0100644;
  entry.size = 5;
  entry.place = CATALOG_PLACE_ENTRY;
  // Name and value are both at their limits, 255 and 65536 bytes; one byte more of either is
  // refused.
  entry.xattrs = {{std::string(255, 'x'), std::string(65536, '\0')}};
  v.push_back(entry);
  v.push_back(file_in_block(std::string(ENTRY_NAME_MAX, 'n'), UINT64_MAX, UINT64_MAX, 1));
  return v;
}

TEST(Catalog, RoundTrip) {
  // The empty catalog is valid too: the magic and a count of 0.
  const std::vector<std::vector<CatalogRecord>> cases = {{}, {file_in_block("one", 1, 0, 1)}, every_kind()};
  for (const auto& records : cases) {
    // The leading byte must survive, which shows that encode adds to the vector and does not clear
    // it. Decoding then starts one byte in.
    std::vector<uint8_t> data = {0xaa};  // encode appends
    ASSERT_EQ(catalog_encode(records, &data), 0);
    EXPECT_EQ(data[0], 0xaa);
    std::vector<CatalogRecord> back;
    std::string why;
    ASSERT_EQ(catalog_decode(data.data() + 1, data.size() - 1, &back, &why), 0) << why;
    ASSERT_EQ(back.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      expect_same(records[i], back[i]);
      EXPECT_TRUE(back[i].described);
    }
  }
}

TEST(Catalog, FullCatalogOfTheRecordLimit) {
  std::vector<CatalogRecord> records;
  for (uint32_t i = 0; i < CATALOG_MAX_RECORDS; ++i) {
    CatalogRecord r;
    r.name = "d/" + std::to_string(i);
    r.mode = 0100644;
    records.push_back(r);
  }
  std::vector<uint8_t> data;
  // Exactly the limit is accepted; one record more, added below, must be refused with nothing
  // written to the output.
  ASSERT_EQ(catalog_encode(records, &data), 0);
  std::vector<CatalogRecord> back;
  std::string why;
  ASSERT_EQ(catalog_decode(data.data(), data.size(), &back, &why), 0) << why;
  ASSERT_EQ(back.size(), records.size());
  EXPECT_EQ(back.back().name, records.back().name);
  records.push_back(records.back());
  std::vector<uint8_t> refused;
  EXPECT_EQ(catalog_encode(records, &refused), -1);
  EXPECT_TRUE(refused.empty());
}

// The bytes of a small catalog, assembled by hand from the documented layout.
TEST(Catalog, BytesAreTheDocumentedLayout) {
  CatalogRecord a = file_in_block("dir/a", 3, 624485, 2);
  a.xattrs = {{"user.k", "v"}};
  CatalogRecord b;
  b.name = "dir/b";
  b.mode = 0120777;
  b.mtime = -2;
  b.target = "a";
  std::vector<uint8_t> data;
  ASSERT_EQ(catalog_encode({a, b}, &data), 0);

  // A catalog is the 8-byte magic, the record count, then each record behind its own length.
  std::vector<uint8_t> want(CATALOG_MAGIC, CATALOG_MAGIC + 8);
  want.push_back(2);
  // A name is stored as the number of bytes shared with the previous record's name, the number of
  // bytes that follow, and those bytes. The first record has no predecessor, so it shares 0.
  std::vector<uint8_t> ra = {0, 5, 'd', 'i', 'r', '/', 'a'};
  put_varint(&ra, 0100644);
  ra.push_back(2);                                  // size
  // Zigzag keeps small negative times short: a value v >= 0 is stored as 2v and a negative one as
  // -2v - 1, so 1700000000 gives 3400000000 and the -2 of the second record gives 3.
  put_varint(&ra, 3400000000ull);                   // zigzag of 1700000000
  put_varint(&ra, 123456789);
  put_varint(&ra, 1000);
  ra.push_back(100);
  put_string(&ra, "alice");
  put_string(&ra, "users");
  ra.insert(ra.end(), {0, 0, 0, 0, 1, 3, 0xe5, 0x8e, 0x26});  // flags, target, device, place, block, offset
  // The digest stands as 32 raw bytes with no length before it.
  ra.insert(ra.end(), a.sha256, a.sha256 + 32);
  // One attribute: the count, then name and value, each as a length and its bytes.
  ra.insert(ra.end(), {1, 6, 'u', 's', 'e', 'r', '.', 'k', 1, 'v'});
  // The record is built aside because its length comes first and that varint's own width depends
  // on the size.
  put_varint(&want, ra.size());
  want.insert(want.end(), ra.begin(), ra.end());
  std::vector<uint8_t> rb = {4, 1, 'b'};  // shares "dir/" with a
  put_varint(&rb, 0120777);
  // In order: size, mtime as zigzag 3, nanoseconds, uid, gid, two empty owner names, flags, the
  // one-byte target "a", device major and minor, place 0, and no attributes. With place 0 there
  // are no block, offset or digest bytes.
  rb.insert(rb.end(), {0, 3, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 0, 0});
  put_varint(&want, rb.size());
  want.insert(want.end(), rb.begin(), rb.end());
  EXPECT_EQ(data, want);
}

TEST(Catalog, LaterFieldsAreSkipped) {
  std::vector<uint8_t> data;
  ASSERT_EQ(catalog_encode({file_in_block("a", 1, 0, 3), file_in_block("b", 1, 3, 4)}, &data), 0);
  // Grow the first record by three bytes of a field this reader does not know.
  const size_t length_at = 9;
  // The length must still fit a one-byte varint after 3 is added, so it may be at most 0x7c. The
  // first record here takes 71 bytes, which becomes 74.
  ASSERT_LT(data[length_at], 0x7d);
  data[length_at] = static_cast<uint8_t>(data[length_at] + 3);
  // Where the first record ended before it grew: with length 74 at offset 9, that is 9 + 1 + 74 -
  // 3 = 81, one past its last byte.
  const size_t end_of_first = length_at + 1 + data[length_at] - 3;
  data.insert(data.begin() + static_cast<std::ptrdiff_t>(end_of_first), {0x81, 0x01, 0x7f});
  std::vector<CatalogRecord> back;
  std::string why;
  // The second record is found only if the decoder moves on by the stored length and not by the
  // fields it knows.
  ASSERT_EQ(catalog_decode(data.data(), data.size(), &back, &why), 0) << why;
  ASSERT_EQ(back.size(), 2u);
  expect_same(back[0], file_in_block("a", 1, 0, 3));
  expect_same(back[1], file_in_block("b", 1, 3, 4));
}

TEST(Catalog, EncodeRefusesRecordsBeyondTheLimits) {
  struct Case {
    const char* label;
    // Turns a valid record into one with a single fault. The lambdas capture nothing, which is
    // what lets them convert to a plain function pointer.
    void (*spoil)(CatalogRecord*);
  };
  const Case cases[] = {
      {"empty name", [](CatalogRecord* r) { r->name.clear(); }},
      {"name too long", [](CatalogRecord* r) { r->name.assign(ENTRY_NAME_MAX + 1, 'n'); }},
      {"name with dot-dot", [](CatalogRecord* r) { r->name = "a/../b"; }},
      {"name with NUL", [](CatalogRecord* r) { r->name = std::string("a\0b", 3); }},
      {"nanoseconds", [](CatalogRecord* r) { r->mtime_nsec = 1000000000; }},
      {"owner name", [](CatalogRecord* r) { r->uname.assign(256, 'u'); }},
      {"group name", [](CatalogRecord* r) { r->gname.assign(256, 'g'); }},
      {"hard link without target", [](CatalogRecord* r) { r->hardlink = true; }},
      {"block 0", [](CatalogRecord* r) { r->block = 0; }},
      {"place 3", [](CatalogRecord* r) { r->place = 3; }},
      {"xattr name", [](CatalogRecord* r) { r->xattrs = {{std::string(256, 'x'), "v"}}; }},
      {"xattr empty name", [](CatalogRecord* r) { r->xattrs = {{"", "v"}}; }},
      {"xattr value", [](CatalogRecord* r) { r->xattrs = {{"user.x", std::string(65537, 'v')}}; }},
      {"xattr total",
       [](CatalogRecord* r) {
         // Each value is at its own limit, and the 16 values alone make 1048576 bytes, exactly the
         // total allowed, so the names carry the list over it.
         for (int i = 0; i < 16; ++i) r->xattrs.push_back({"user." + std::to_string(i), std::string(65536, 'v')});
       }},
  };
  for (const Case& c : cases) {
    CatalogRecord r = file_in_block("ok", 1, 0, 1);
    c.spoil(&r);
    std::vector<uint8_t> data;
    // The faulty record comes second: the good one before it must not be left in the output when
    // the encode fails.
    EXPECT_EQ(catalog_encode({file_in_block("first", 1, 0, 1), r}, &data), -1) << c.label;
    EXPECT_TRUE(data.empty()) << c.label;
  }
}

// A catalog of one good record, then a second record whose fields are given
// raw, so that each case breaks exactly one thing.
struct RawRecord {
  std::vector<uint8_t> name = {0, 1, 'b'};
  std::vector<uint8_t> mode = {0xa4, 0x83, 0x02};  // 0100644
  std::vector<uint8_t> size = {1};
  // Seconds in zigzag, so 2 is a time of 1, then nanoseconds.
  std::vector<uint8_t> mtime = {2, 0};
  std::vector<uint8_t> owner = {0, 0, 0, 0};  // uid, gid, two empty names
  // Flags, the length of an empty target, device major and device minor.
  std::vector<uint8_t> flags_target_device = {0, 0, 0, 0};
  std::vector<uint8_t> place = {1, 1, 1};     // block 1, offset 1, then the digest
  size_t digest = 32;
  std::vector<uint8_t> xattrs = {0};
  std::vector<uint8_t> later;
  // Added to the length written ahead of the record, while the bytes stay as they are, so that the
  // length can lie in either direction.
  int64_t length_adjust = 0;
};

// The first record comes from the encoder and the second from the raw parts, 53 bytes when nothing
// is changed. The count is written as given, whether or not it matches the two records present.
std::vector<uint8_t> raw_catalog(const RawRecord& raw, uint64_t count = 2) {
  std::vector<uint8_t> data;
  EXPECT_EQ(catalog_encode({file_in_block("a", 1, 0, 1)}, &data), 0);
  // The count follows the 8 magic bytes and was encoded as the single byte 1.
  data[8] = static_cast<uint8_t>(count);
  if (count >= 0x80) {
    data.erase(data.begin() + 8);
    std::vector<uint8_t> c;
    put_varint(&c, count);
    data.insert(data.begin() + 8, c.begin(), c.end());
  }
  std::vector<uint8_t> rec;
  for (const auto* part : {&raw.name, &raw.mode, &raw.size, &raw.mtime, &raw.owner,
                           &raw.flags_target_device, &raw.place})
    rec.insert(rec.end(), part->begin(), part->end());
  rec.insert(rec.end(), raw.digest, 0x5a);
  rec.insert(rec.end(), raw.xattrs.begin(), raw.xattrs.end());
  rec.insert(rec.end(), raw.later.begin(), raw.later.end());
  // The sum is done signed so that an adjustment of -1 works.
  put_varint(&data, static_cast<uint64_t>(static_cast<int64_t>(rec.size()) + raw.length_adjust));
  data.insert(data.end(), rec.begin(), rec.end());
  return data;
}

// Encodes an attribute list from pairs of name length and value length. It applies no limits, so
// it can state lists that catalog_encode would refuse.
std::vector<uint8_t> xattr_bytes(const std::vector<std::pair<size_t, size_t>>& sizes) {
  std::vector<uint8_t> v;
  put_varint(&v, sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = std::string(sizes[i].first, 'x');
    put_string(&v, name);
    put_string(&v, std::string(sizes[i].second, 'v'));
  }
  return v;
}

// Malformed records end the decode (the earlier ones kept); a record whose
// xattrs alone are at fault is kept without them.
TEST(Catalog, DecodeRefusesMalformedDataAndKeepsEarlierRecords) {
  struct Case {
    const char* label;
    std::vector<uint8_t> data;
    const char* why;
  };
  std::vector<Case> cases;
  // The expected reason is compared whole, so a changed message in the decoder must be changed
  // here too. Records are counted from 1 in it, and the spoiled one is record 2.
  auto add = [&](const char* label, void (*spoil)(RawRecord*), const char* why) {
    RawRecord raw;
    spoil(&raw);
    cases.push_back({label, raw_catalog(raw), why});
  };
  // The well-formed raw record first: the fixture itself must decode.
  {
    std::vector<CatalogRecord> back;
    std::string why;
    const std::vector<uint8_t> good = raw_catalog(RawRecord{});
    ASSERT_EQ(catalog_decode(good.data(), good.size(), &back, &why), 0) << why;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].name, "b");
    EXPECT_EQ(back[1].offset, 1u);
  }
  // The previous name is "a", one byte long, so there are no 2 bytes to share.
  add("prefix beyond previous name", [](RawRecord* r) { r->name = {2, 1, 'b'}; },
      "record 2: name prefix of 2 bytes exceeds the previous name's 1");
  add("name refused", [](RawRecord* r) { r->name = {0, 2, '.', '.'}; }, "record 2: name refused: ..");
  add("empty name", [](RawRecord* r) { r->name = {0, 0}; }, "record 2: empty name");
  // Five groups of seven bits: 0x10 in the fifth is 16 << 28, or 4294967296, one more than 32 bits
  // hold.
  add("mode beyond 32 bits", [](RawRecord* r) { r->mode = {0x80, 0x80, 0x80, 0x80, 0x10}; },
      "record 2: mode 4294967296 exceeds 32 bits");
  add("varint of 11 bytes",
      [](RawRecord* r) { r->size = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}; },
      "record 2: size overflows 64 bits");
  // The first nine bytes hold 63 bits, so the tenth has room for bit 63 alone and may be 0 or 1; a
  // 2 there would be bit 64.
  add("varint past bit 63", [](RawRecord* r) { r->size = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}; },
      "record 2: size overflows 64 bits");
  // The varint is 1000000000, one past the largest valid nanosecond count.
  add("nanoseconds", [](RawRecord* r) { r->mtime = {2, 0x80, 0x94, 0xeb, 0xdc, 0x03}; },
      "record 2: mtime nanoseconds 1000000000 out of range");
  add("owner name too long",
      [](RawRecord* r) {
        // The bytes 0x80 0x02 are the length 256. All 256 bytes do follow, and an empty group name
        // after them, so the length is the one thing wrong.
        r->owner = {0, 0, 0x80, 0x02};
        r->owner.insert(r->owner.end(), 256, 'u');
        r->owner.push_back(0);
      },
      "record 2: owner name of 256 bytes exceeds 255");
  add("unknown place", [](RawRecord* r) { r->place = {3}; r->digest = 0; }, "record 2: unknown data place 3");
  add("block 0", [](RawRecord* r) { r->place = {1, 0, 0}; }, "record 2: data in block 0 (blocks count from 1)");
  // The attribute count has to go as well: its byte would otherwise be taken as the 32nd byte of
  // the digest.
  add("digest cut short", [](RawRecord* r) { r->digest = 31; r->xattrs.clear(); },
      "record 2: SHA-256 cut short");
  // Faults of the xattrs alone keep the record, without them.
  std::vector<Case> xattr_faults;
  auto fault = [&](const char* label, void (*spoil)(RawRecord*), const char* why) {
    RawRecord raw;
    spoil(&raw);
    xattr_faults.push_back({label, raw_catalog(raw), why});
  };
  fault("xattr value too long", [](RawRecord* r) { r->xattrs = xattr_bytes({{6, 70000}}); },
        "xattr value of 70000 bytes exceeds 65536");
  fault("xattr name too long", [](RawRecord* r) { r->xattrs = xattr_bytes({{256, 1}}); },
        "xattr name of 256 bytes exceeds 255");
  fault("xattr empty name", [](RawRecord* r) { r->xattrs = xattr_bytes({{0, 1}}); },
        "xattr with an empty name");
  fault("xattrs beyond 1 MiB",
        [](RawRecord* r) {
          // 16 pairs of 1 + 65536 bytes make 1048592, 16 over the limit, though each attribute is
          // within its own.
          r->xattrs = xattr_bytes(std::vector<std::pair<size_t, size_t>>(16, {1, 65536}));
        },
        "xattrs of more than 1048576 bytes");
  // The five bytes are the count 4294967295 with nothing after it, so the count is checked against
  // the bytes the record has left.
  fault("xattr count beyond the record", [](RawRecord* r) { r->xattrs = {0xff, 0xff, 0xff, 0xff, 0x0f}; },
        "xattr count 4294967295 runs past the record");
  for (const Case& c : xattr_faults) {
    std::vector<CatalogRecord> back;
    std::string why;
    // The decode as a whole succeeds; the reason is found in the record's xattr_fault and not in
    // `why`.
    EXPECT_EQ(catalog_decode(c.data.data(), c.data.size(), &back, &why), 0) << c.label << ": " << why;
    ASSERT_EQ(back.size(), 2u) << c.label;
    EXPECT_EQ(back[1].name, "b") << c.label;
    EXPECT_TRUE(back[1].xattrs.empty()) << c.label;
    EXPECT_EQ(back[1].xattr_fault, c.why) << c.label;
    // The fault belongs to the record that has it and must not show on its neighbour.
    EXPECT_EQ(back[0].xattr_fault, "") << c.label;
  }
  // A length one short keeps the record without its xattr count; the byte left over is the fault.
  add("field past the record length", [](RawRecord* r) { r->length_adjust = -1; },
      "1 bytes after the last record");
  // The raw record is 53 bytes and claims 54, with no further record to run into.
  add("length past the catalog", [](RawRecord* r) { r->length_adjust = 1; },
      "record 2: length 54 runs past the catalog's 53 bytes left");
  {
    RawRecord raw;
    // After two good records the decoder looks for a third length and finds the data at its end.
    cases.push_back({"count beyond the records", raw_catalog(raw, 3), "record 3: record length cut short"});
    // With a count of 1 the second record is never read, and its 53 bytes and one length byte are
    // left over.
    cases.push_back({"bytes after the last record", raw_catalog(raw, 1), "54 bytes after the last record"});
  }
  for (const Case& c : cases) {
    std::vector<CatalogRecord> back;
    std::string why;
    EXPECT_EQ(catalog_decode(c.data.data(), c.data.size(), &back, &why), -1) << c.label;
    EXPECT_EQ(why, c.why) << c.label;
    // At least one, not exactly one: where the fault lies behind the second record, as with a
    // count of 3, that record is kept as well.
    ASSERT_GE(back.size(), 1u) << c.label;
    EXPECT_EQ(back[0].name, "a") << c.label;
  }
}

TEST(Catalog, DecodeRefusesWholeCatalogFaults) {
  std::vector<uint8_t> good;
  ASSERT_EQ(catalog_encode({}, &good), 0);
  std::vector<uint8_t> bad_magic = good;
  bad_magic[7] = '2';
  std::vector<uint8_t> too_many(CATALOG_MAGIC, CATALOG_MAGIC + 8);
  // A count of 65537 with no records behind it: the count has to be refused by itself, before a
  // record is looked for.
  put_varint(&too_many, CATALOG_MAX_RECORDS + 1);
  struct Case {
    const char* label;
    std::vector<uint8_t> data;
    const char* why;
  };
  const Case cases[] = {
      {"empty", {}, "bad catalog magic"},
      {"magic only", std::vector<uint8_t>(CATALOG_MAGIC, CATALOG_MAGIC + 8), "record count cut short"},
      {"other magic", bad_magic, "bad catalog magic"},
      {"too many records", too_many, "catalog of 65537 records exceeds 65536"},
  };
  for (const Case& c : cases) {
    std::vector<CatalogRecord> back;
    std::string why;
    EXPECT_EQ(catalog_decode(c.data.data(), c.data.size(), &back, &why), -1) << c.label;
    EXPECT_EQ(why, c.why) << c.label;
    EXPECT_TRUE(back.empty()) << c.label;
  }
  // A valid empty catalog padded with zeros to one byte over the limit. The reason expected is the
  // size, so that check must come before the one for bytes after the last record.
  std::vector<uint8_t> huge(CATALOG_MAX_DATA + 1);
  std::memcpy(huge.data(), good.data(), good.size());
  std::vector<CatalogRecord> back;
  std::string why;
  EXPECT_EQ(catalog_decode(huge.data(), huge.size(), &back, &why), -1);
  EXPECT_EQ(why, "catalog of 67108865 bytes exceeds 67108864");
}

TEST(Catalog, RecordFromEntry) {
  struct Case {
    const char* label;
    const char* name;
    uint32_t mode, flags;
    uint64_t data_size;
    // The entry's data as handed to the function: a link's target or a device's numbers. The cases
    // for regular files leave it empty even where data_size is 3, since their bytes are not needed
    // for the record.
    std::string data;
    uint32_t want_mode;
    int want_place;
    std::string want_target;
    bool want_hardlink;
    uint32_t want_major, want_minor;
  };
  // Two little-endian 32-bit numbers, major 8 and minor 0x201. The length is given because the
  // literal holds NUL bytes.
  const std::string dev("\x08\0\0\0\x01\x02\0\0", 8);
  const Case cases[] = {
      {"file", "f", 0100640, 6, 3, "", 0100640, CATALOG_PLACE_ENTRY, "", false, 0, 0},
      {"permission bits only", "f", 0644, 6, 3, "", 0100644, CATALOG_PLACE_ENTRY, "", false, 0, 0},
      {"empty file", "f", 0100644, 6, 0, "", 0100644, CATALOG_PLACE_NONE, "", false, 0, 0},
      {"directory typed as a file", "d/", 0100755, 6, 0, "", 040755, CATALOG_PLACE_NONE, "", false, 0, 0},
      {"symbolic link", "l", 0120777, 6, 3, "t/x", 0120777, CATALOG_PLACE_NONE, "t/x", false, 0, 0},
      {"hard link", "h", 0100644, 6 | ENTRY_FLAG_HARDLINK, 1, "f", 0100644, CATALOG_PLACE_NONE, "f", true, 0, 0},
      {"character device", "c", 020600, 0, 8, dev, 020600, CATALOG_PLACE_NONE, "", false, 8, 0x201},
      {"device of bad data", "c", 060600, 0, 3, "abc", 060600, CATALOG_PLACE_NONE, "", false, 0, 0},
      {"FIFO", "p", 010600, 0, 0, "", 010600, CATALOG_PLACE_NONE, "", false, 0, 0},
  };
  for (const Case& c : cases) {
    EntryInfo info{};
    // The name field is a plain char pointer, so the const is cast away; writing through it would
    // be undefined, as it points at a string literal.
    info.name = const_cast<char*>(c.name);
    info.mode = c.mode;
    info.flags = c.flags;
    info.data_size = c.data_size;
    info.mtime = -5;
    for (int i = 0; i < 32; ++i) info.sha256[i] = static_cast<uint8_t>(i);
    const uint8_t* data = c.data.empty() ? nullptr : reinterpret_cast<const uint8_t*>(c.data.data());
    const CatalogRecord r = catalog_record_from_entry(&info, data, c.data.size());
    EXPECT_EQ(r.name, c.name) << c.label;
    EXPECT_EQ(r.mode, c.want_mode) << c.label;
    EXPECT_EQ(r.place, c.want_place) << c.label;
    EXPECT_EQ(r.target, c.want_target) << c.label;
    EXPECT_EQ(r.hardlink, c.want_hardlink) << c.label;
    EXPECT_EQ(r.dev_major, c.want_major) << c.label;
    EXPECT_EQ(r.dev_minor, c.want_minor) << c.label;
    EXPECT_EQ(r.mtime, -5) << c.label;
    // An entry's header gives whole seconds here, so the nanoseconds stay 0.
    EXPECT_EQ(r.mtime_nsec, 0u) << c.label;
    EXPECT_FALSE(r.described) << c.label;
    const bool regular = c.want_place == CATALOG_PLACE_ENTRY;
    // For a link or a device data_size measures the target or the numbers, not file content, so
    // the symbolic link with 3 bytes of data has size 0.
    EXPECT_EQ(r.size, regular ? c.data_size : 0) << c.label;
    if (regular) {
      EXPECT_EQ(0, std::memcmp(r.sha256, info.sha256, 32)) << c.label;
    }
  }
}

TEST(Catalog, EntryNames) {
  EXPECT_EQ(catalog_block_name(1), "./kesto-block-1");
  // The longest block name there is: UINT64_MAX has 20 digits.
  EXPECT_EQ(catalog_block_name(UINT64_MAX), "./kesto-block-18446744073709551615");
  struct Case {
    const char* name;
    int block;
    uint64_t n;
  };
  // A number has a single accepted spelling, so leading zeros, trailing characters and a missing
  // "./" are refused, as are block 0 and 18446744073709551616, which is one past 64 bits.
  const Case cases[] = {
      {"./kesto-block-1", 1, 1},
      {"./kesto-block-907", 1, 907},
      {"./kesto-block-18446744073709551615", 1, UINT64_MAX},
      {"./kesto-block-18446744073709551616", 0, 0},
      {"./kesto-block-0", 0, 0},
      {"./kesto-block-01", 0, 0},
      {"./kesto-block-", 0, 0},
      {"./kesto-block-1x", 0, 0},
      {"./kesto-block-1/", 0, 0},
      {"kesto-block-1", 0, 0},
      {"./kesto-catalog", 0, 0},
  };
  for (const Case& c : cases) {
    EntryInfo info{};
    info.name = const_cast<char*>(c.name);
    uint64_t n = 0;
    EXPECT_EQ(catalog_entry_is_block(&info, &n), c.block) << c.name;
    // The number is checked only when the name is accepted; what n holds after a refusal is left
    // open.
    if (c.block) {
      EXPECT_EQ(n, c.n) << c.name;
    }
    // The comparison is with a bool, so a catalog name must give exactly 1 and not just some
    // nonzero value.
    EXPECT_EQ(catalog_entry_is_catalog(&info), std::strcmp(c.name, "./kesto-catalog") == 0) << c.name;
  }
  // A zeroed entry has a null name, which both functions must take as no match and not read
  // through.
  EntryInfo none{};
  uint64_t n = 0;
  EXPECT_EQ(catalog_entry_is_block(&none, &n), 0);
  EXPECT_EQ(catalog_entry_is_catalog(&none), 0);
}

}  // namespace
