// Checksums against published check values, the FIPS 180-4 example
// messages, and digests computed by the independent sha256sum program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/checksum.h"

namespace {

// Checks the CRC-16, CRC-32 and SHA-256 functions against fixed values and against themselves when
// the same input arrives in pieces. Strings become byte pointers, which last no longer than the
// string, and digests become lowercase hex so they can be compared as text. For CRC-16 a bitwise
// loop is the second reference, and the library's result must equal it at several offsets and
// across a split. For SHA-256 the one-shot call is held to known digests first, then serves as the
// reference for the init, update, final sequence.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string hex(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble goes first and zeros are kept, so 0x0a gives "0a" and 32 bytes always give
    // 64 characters.
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string sha_hex(const std::string& s) {
  uint8_t d[32];
  sha256_buffer(bytes(s), s.size(), d);
  return hex(d, 32);
}

// CRC-16/IBM-3740 bit by bit, the definition, independent of the tables.
uint16_t crc16_bitwise(const uint8_t* p, size_t n, uint16_t r = 0xFFFF) {
  for (size_t i = 0; i < n; ++i) {
    // Each byte enters at the top of the register because this CRC takes the most significant bit
    // first. From 0xFFFF the byte 0x31 gives 0xCEFF before the eight shifts.
    r ^= static_cast<uint16_t>(p[i] << 8);
    for (int k = 0; k < 8; ++k) r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ 0x1021) : static_cast<uint16_t>(r << 1);
  }
  return r;
}

// The eight-bytes-a-step form equals the definition for every length and
// alignment, and continuing a CRC over a split gives the whole one.
TEST(Crc16, SlicedFormMatchesBitwiseForEveryLengthAndSplit) {
  std::vector<uint8_t> data(3000);
  uint32_t s = 1;
  // A fixed seed makes the data the same on each run. Bits 16 to 23 are used because the low bits
  // of such a generator repeat quickly; the first byte is 0xC6.
  for (auto& b : data) b = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 16);
  for (size_t offset : {0, 1, 3, 7})
    for (size_t n = 0; n < 70; ++n)
      EXPECT_EQ(crc16_compute(data.data() + offset, n), crc16_bitwise(data.data() + offset, n)) << n;
  const uint16_t whole = crc16_bitwise(data.data(), data.size());
  EXPECT_EQ(crc16_compute(data.data(), data.size()), whole);
  // Splits 1 and 5 end before one eight-byte step is full, 8 is exactly one step, 1001 is 125
  // steps and a byte, and 2999 leaves one byte for the update.
  for (size_t split : {size_t{1}, size_t{5}, size_t{8}, size_t{1001}, size_t{2999}})
    EXPECT_EQ(crc16_update(crc16_compute(data.data(), split), data.data() + split, data.size() - split),
              whole)
        << split;
}

TEST(Crc32, BeforeInitMatchesAfterInitAndCheckValues) {
  // Deliberately the first use in this program: the table is built lazily.
  uint32_t lazy = crc32_compute(bytes("123456789"), 9);
  crc32_init();
  EXPECT_EQ(lazy, crc32_compute(bytes("123456789"), 9));
  EXPECT_EQ(lazy, 0xCBF43926u);
  EXPECT_EQ(crc32_compute(bytes("abc"), 3), 0x352441C2u);
  // No bytes give 0 because the final inversion cancels the all-ones start value. CRC-16 below has
  // no such inversion and returns its start value 0xFFFF.
  EXPECT_EQ(crc32_compute(nullptr, 0), 0u);
}

TEST(Crc16, CheckValues) {
  EXPECT_EQ(crc16_compute(bytes("123456789"), 9), 0x29B1u);
  EXPECT_EQ(crc16_compute(bytes("abc"), 3), 0x514Au);
  EXPECT_EQ(crc16_compute(nullptr, 0), 0xFFFFu);
  crc16_init();  // rebuilding gives the same table
  EXPECT_EQ(crc16_compute(bytes("123456789"), 9), 0x29B1u);
}

struct ShaCase {
  std::string message;
  const char* digest;
};

TEST(Sha256, KnownDigests) {
  // Padding adds at least 9 bytes, a marker and the 8-byte length, so 119 bytes fill two blocks
  // exactly (119 + 9 = 128) and 120 bytes spill into a third.
  const ShaCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // Block boundaries: 55 bytes fit one padded block, 56..63 need a second.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const ShaCase& c : cases) EXPECT_EQ(sha_hex(c.message), c.digest) << "length " << c.message.size();
}

TEST(Sha256, AnyUpdateSplitEqualsOneShot) {
  std::vector<uint8_t> msg(1000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 131 + 7);
  uint8_t want[32];
  sha256_buffer(msg.data(), msg.size(), want);
  // Piece sizes that straddle the 64-byte block in every way, cycled.
  for (size_t step : {1, 3, 55, 56, 63, 64, 65, 127, 200}) {
    Sha256Context ctx;
    sha256_init(&ctx);
    size_t pos = 0, k = 0;
    while (pos < msg.size()) {
      // The piece grows by one byte each round and wraps after 150: step 1 starts with pieces of
      // 2, 3 and 4 bytes, step 200 with 51, 52 and 53. The minimum trims the last piece to what is
      // left.
      size_t n = std::min(msg.size() - pos, (step + k++) % 150 + 1);
      sha256_update(&ctx, msg.data() + pos, n);
      // An empty update between pieces must leave the state as it was. After the last piece its
      // pointer is one past the end, which is valid because no byte is read.
      sha256_update(&ctx, msg.data() + pos + n, 0);
      pos += n;
    }
    uint8_t got[32];
    sha256_final(&ctx, got);
    EXPECT_EQ(hex(got, 32), hex(want, 32)) << "step " << step;
  }
}

}  // namespace
