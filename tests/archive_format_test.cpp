// Archive and entry headers: byte layout, round trips, and every way a
// damaged header must be refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/checksum.h"
#include "archive/format.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lets File close its temporary stream on each way out of a test, including the early return of a
// failed ASSERT. unique_ptr does not call the deleter for a null pointer, so fclose never gets
// one.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The rewind puts the reader at byte 0 and is also the repositioning C requires between writing
// and reading one stream. Empty input skips fwrite, since data() of an empty vector may be null.
File file_of(const Bytes& b) {
  File f(std::tmpfile());
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f.get());
  std::rewind(f.get());
  return f;
}

// Takes the length from the current position, not from the end of the file, so the stream must
// still stand right after the last byte written.
Bytes contents(FILE* f) {
  std::fflush(f);
  long end = std::ftell(f);
  Bytes b(static_cast<size_t>(end));
  std::rewind(f);
  if (!b.empty()) {
    EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
  }
  return b;
}

// A refused write fails the test here but still returns whatever reached the file; ASSERT is not
// possible in a function that returns a value.
Bytes written(const EntryInfo& info) {
  File f(std::tmpfile());
  EXPECT_EQ(write_entry_header(f.get(), &info), 0);
  return contents(f.get());
}

struct ReadResult {
  int rc;
  EntryInfo info;
  std::string name;
  long position;  // where the reader left the stream
};

// Copies the name into a std::string, then frees the reader's allocation and nulls the pointer, so
// the returned info holds no dangling name. The position is taken before anything else can move
// the stream.
ReadResult read_back(const Bytes& b) {
  File f = file_of(b);
  ReadResult r{};
  r.rc = read_entry_header(f.get(), &r.info);
  r.position = std::ftell(f.get());
  if (r.info.name) r.name = r.info.name;
  std::free(r.info.name);
  r.info.name = nullptr;
  return r;
}

// The entry only borrows name, which must outlive each write of it. The values set high bits and
// mostly differ from byte to byte, so swapped, truncated or sign-extended fields show up. The
// three sizes do not fit each other, and the header reader accepts that.
EntryInfo sample(char* name) {
  EntryInfo e{};
  e.name = name;
  // Level 7, ECC with poly 0x0052, reserved bits 16 and 19..23 set.
  e.flags = entry_with_poly_id(7u | ENTRY_FLAG_ECC | 1u << 16 | 0x1fu << 19, 0x0052);
  e.data_size = 0x0123456789abcdefull;
  e.stored_size = 0xfedcba9876543210ull;
  e.blob_size = 0x8000000000000001ull;
  for (int i = 0; i < 32; ++i) e.sha256[i] = static_cast<uint8_t>(0xa0 + i);
  e.mode = 0xdeadbeef;
  e.mtime = -1234567890123ll;
  e.crc16 = 0xbeef;
  return e;
}

// Leaves out the name, because read_back has nulled it in the info; callers compare
// ReadResult::name instead.
void expect_same_fields(const EntryInfo& a, const EntryInfo& b) {
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.data_size, b.data_size);
  EXPECT_EQ(a.stored_size, b.stored_size);
  EXPECT_EQ(a.blob_size, b.blob_size);
  EXPECT_EQ(0, std::memcmp(a.sha256, b.sha256, 32));
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.crc16, b.crc16);
}

TEST(LittleEndian, ByteOrderAndRoundTrip) {
  uint8_t b[8];
  put_le64(b, 0x0807060504030201ull);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], i + 1);
  EXPECT_EQ(get_le64(b), 0x0807060504030201ull);
  EXPECT_EQ(get_le32(b), 0x04030201u);
  EXPECT_EQ(get_le16(b), 0x0201u);
  put_le32(b, 0xffeeddccu);
  EXPECT_EQ(b[0], 0xcc);
  EXPECT_EQ(b[3], 0xff);
  put_le16(b, 0xabcd);
  EXPECT_EQ(b[0], 0xcd);
  EXPECT_EQ(b[1], 0xab);
}

TEST(ArchiveHeader, WrittenBytesAndReadBack) {
  File f(std::tmpfile());
  EXPECT_EQ(write_archive_header(f.get(), 0xa1b2c3d4u, 5), 16u);
  Bytes b = contents(f.get());
  // Magic, version 5 and a zero byte, then the info word at offsets 6 to 9 with its low byte
  // first, then six reserved zeros.
  const Bytes want = {'K', 'S', 'T', 'O', 5, 0, 0xd4, 0xc3, 0xb2, 0xa1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(b, want);

  int version = -7;
  uint32_t info = 0;
  File r = file_of(b);
  EXPECT_EQ(read_archive_header(r.get(), &version, &info), 0);
  EXPECT_EQ(version, 5);
  EXPECT_EQ(info, 0xa1b2c3d4u);
}

TEST(ArchiveHeader, RefusedHeaders) {
  Bytes good = {'K', 'S', 'T', 'O', 5, 9, 1, 2, 3, 4, 9, 9, 9, 9, 9, 9};
  {  // reserved bytes are ignored
    int v = 0;
    uint32_t info = 0;
    File r = file_of(good);
    EXPECT_EQ(read_archive_header(r.get(), &v, &info), 0);
    EXPECT_EQ(info, 0x04030201u);
  }
  // Another version is told apart from damage: -2 instead of -1, with the version found reported
  // and info left untouched. 255 also shows that the byte is read as unsigned.
  for (int version : {4, 6, 0, 255}) {
    Bytes b = good;
    b[4] = static_cast<uint8_t>(version);
    int v = -1;
    uint32_t info = 77;
    File r = file_of(b);
    EXPECT_EQ(read_archive_header(r.get(), &v, &info), -2);
    EXPECT_EQ(v, version);
    EXPECT_EQ(info, 77u);
  }
  Bytes wrong_magic = good;
  wrong_magic[3] = 'X';
  // One byte short of the 16-byte header.
  Bytes short_file(good.begin(), good.begin() + 15);
  for (const Bytes& b : {wrong_magic, short_file, Bytes{}}) {
    int v = -1;
    uint32_t info = 0;
    File r = file_of(b);
    EXPECT_EQ(read_archive_header(r.get(), &v, &info), -1);
  }
}

TEST(EntryHeader, LayoutAndRoundTripBitForBit) {
  char name[] = "dir/file.txt";
  EntryInfo e = sample(name);
  Bytes b = written(e);
  ASSERT_EQ(b.size(), 80u + 12u);
  EXPECT_EQ(get_le16(&b[0]), 12u);
  EXPECT_EQ(get_le32(&b[2]), e.flags);
  EXPECT_EQ(b[3], 0x52);  // poly id low byte is flag byte 1
  EXPECT_EQ(b[5], 0x00);  // high byte is flag byte 3
  EXPECT_EQ(get_le64(&b[6]), e.data_size);
  EXPECT_EQ(b[6], 0xef);
  EXPECT_EQ(get_le64(&b[14]), e.stored_size);
  EXPECT_EQ(get_le64(&b[22]), e.blob_size);
  EXPECT_EQ(b[30], 0xa0);
  EXPECT_EQ(b[61], 0xa0 + 31);
  EXPECT_EQ(get_le32(&b[62]), e.mode);
  EXPECT_EQ(static_cast<int64_t>(get_le64(&b[66])), e.mtime);
  EXPECT_EQ(get_le16(&b[74]), e.crc16);
  // The CRC covers the 76 bytes before it, including the name length, but neither itself nor the
  // name.
  EXPECT_EQ(get_le32(&b[76]), crc32_compute(b.data(), 76));
  EXPECT_EQ(std::string(b.begin() + 80, b.end()), name);

  b.push_back(0x55);  // a stored byte: the reader must stop before it
  ReadResult r = read_back(b);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.name, name);
  EXPECT_EQ(r.position, 92);
  expect_same_fields(r.info, e);
}

TEST(EntryHeader, EveryChangedHeaderByteIsRefused) {
  char name[] = "a";
  Bytes good = written(sample(name));
  // Starts at 2 because changing the length can change the meaning: mask 0x01 on byte 0 turns
  // length 1 into 0, which reads as the end marker and gives 1, not -1. Offsets 76 to 79 are the
  // stored CRC itself.
  for (size_t i = 2; i < 80; ++i) {
    for (uint8_t mask : {0x01, 0x80, 0xff}) {
      Bytes b = good;
      b[i] ^= mask;
      EXPECT_EQ(read_back(b).rc, -1) << "byte " << i << " mask " << int(mask);
    }
  }
  Bytes other_len = good;
  other_len[0] = 2;
  EXPECT_EQ(read_back(other_len).rc, -1);
  Bytes bad_name = good;
  bad_name[80] = 'z';  // the name is not covered by the header CRC
  EXPECT_EQ(read_back(bad_name).rc, 0);
}

TEST(EntryHeader, EndMarker) {
  // Two zero bytes are the end marker even with bytes after them; nothing
  // past the marker is read.
  ReadResult r = read_back({0, 0, 1, 2, 3});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.position, 2);
  EXPECT_EQ(r.info.flags, 0u);
  EXPECT_EQ(r.info.stored_size, 0u);

  char name[] = "x";
  Bytes b = written(sample(name));
  // The length was 1, so clearing its low byte makes it zero. The result is 1 although the CRC no
  // longer matches, so the marker is decided by the length alone.
  b[0] = 0;
  EXPECT_EQ(read_back(b).rc, 1);
}

TEST(EntryHeader, ShortInputIsRefused) {
  char name[] = "abc";
  Bytes good = written(sample(name));
  // The cuts fall inside the length, right after it, amid the fields, one byte before the CRC
  // ends, before the name, and after two of its three bytes.
  for (size_t cut : {1u, 2u, 40u, 79u, 80u, 82u}) {
    Bytes b(good.begin(), good.begin() + cut);
    ReadResult r = read_back(b);
    EXPECT_EQ(r.rc, -1) << "cut at " << cut;
  }
  // An empty stream is not an end marker: running out of input gives -1, so a truncated archive
  // differs from a finished one.
  EXPECT_EQ(read_back({}).rc, -1);
}

TEST(EntryHeader, LevelAndPolyIdChecks) {
  struct Case {
    uint32_t flags;
    int rc;
  };
  const Case cases[] = {
      {9, 0},
      {10, -1},
      {0xff, -1},
      {entry_with_poly_id(3 | ENTRY_FLAG_ECC, 0x0001), 0},
      {entry_with_poly_id(3 | ENTRY_FLAG_ECC, 0x0052), 0},
      {entry_with_poly_id(3 | ENTRY_FLAG_ECC, 0x0000), -1},
      {entry_with_poly_id(3 | ENTRY_FLAG_ECC, 0x0053), -1},
      {entry_with_poly_id(3 | ENTRY_FLAG_ECC, 0x0100), -1},
      // Without ECC the poly id bytes are carried, not checked.
      {entry_with_poly_id(3, 0xffff), 0},
      {entry_with_poly_id(ENTRY_FLAG_PASSTHROUGH, 0x1234), 0},
  };
  char name[] = "n";
  for (const Case& c : cases) {
    EntryInfo e = sample(name);
    e.flags = c.flags;
    // The writer takes bad flags and computes a matching CRC over them, so a refusal here comes
    // from the flag checks and not from the checksum.
    ReadResult r = read_back(written(e));
    EXPECT_EQ(r.rc, c.rc) << std::hex << c.flags;
    if (r.rc == 0) {
      EXPECT_EQ(r.info.flags, c.flags);
    }
  }
}

TEST(EntryHeader, NameRules) {
  struct Case {
    const char* name;
    bool accepted;
  };
  // A name is refused when it starts with a slash or has a component that is exactly "..". Dots
  // within a longer component do no harm, so "..a/b" and "x/..." pass while "a/../b" does not.
  const Case cases[] = {
      {"/etc/passwd", false}, {"..", false},     {"../x", false},   {"a/../b", false},
      {"a/..", false},        {"/", false},      {".", true},       {"...", true},
      {"..a/b", true},        {"a/..b", true},   {"dir/", true},    {"dir/.", true},
      {"a..", true},          {"x/...", true},   {"../", false},    {"a/../", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry_name_acceptable(c.name, std::strlen(c.name)), c.accepted ? 1 : 0) << c.name;
    // EntryInfo wants a mutable char*, so the literal is copied into a string that lives until the
    // header is written.
    std::string copy = c.name;
    EntryInfo e = sample(copy.data());
    // The writer does not apply the name rules; the reader must, and has to agree with
    // entry_name_acceptable.
    ReadResult r = read_back(written(e));
    EXPECT_EQ(r.rc, c.accepted ? 0 : -1) << c.name;
    if (c.accepted) {
      EXPECT_EQ(r.name, c.name);
    }
  }
}

TEST(EntryHeader, NameLengthLimit) {
  // 65535 is the largest value of the 16-bit length field. One more would wrap to 0, the end
  // marker, so the writer has to refuse it before it puts out a byte.
  std::string longest(65535, 'n');
  EntryInfo e = sample(longest.data());
  ReadResult r = read_back(written(e));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.name, longest);

  std::string too_long(65536, 'n');
  e.name = too_long.data();
  File f(std::tmpfile());
  EXPECT_EQ(write_entry_header(f.get(), &e), -1);
  EXPECT_EQ(std::ftell(f.get()), 0);  // nothing written
}

}  // namespace
