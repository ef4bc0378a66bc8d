// SHA-256 on both block functions, the portable code and the CPU's SHA
// extensions (where this CPU has them): the FIPS 180-4 example messages and
// block-boundary lengths, and agreement of the two on random messages fed in
// random pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/checksum.h"

namespace {

// Expects 32 bytes at d and writes the high half of each first, so 0xe3 becomes "e3".
std::string hex(const uint8_t* d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string digest(const uint8_t* data, size_t n) {
  uint8_t d[32];
  sha256_buffer(data, n, d);
  return hex(d);
}

// Forces one block function for a test and returns to the automatic choice.
struct ShaPath {
  explicit ShaPath(bool hardware) : ok(sha256_use_hardware(hardware) == 0) {}
  // The choice belongs to no context, so without this reset it would carry over into later tests.
  ~ShaPath() { sha256_use_hardware(sha256_hardware_supported()); }
  bool ok;
};

class Sha256Path : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so path.ok can fail there only if the CPU
    // has the extensions and the switch is still refused.
    if (GetParam() && !sha256_hardware_supported()) GTEST_SKIP() << "no SHA extensions";
  }
};

TEST_P(Sha256Path, KnownDigests) {
  ShaPath path(GetParam());
  ASSERT_TRUE(path.ok);
  struct Case {
    std::string message;
    const char* digest;
  };
  // Padding adds a 0x80 byte and an 8-byte length. 55 bytes therefore fill one 64-byte block
  // exactly (55 + 1 + 8), 56 spill into a second, 64 leave a block of padding alone, and 65 carry
  // one data byte over.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(digest(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size()),
              c.digest)
        << "length " << c.message.size();
}

INSTANTIATE_TEST_SUITE_P(BlockFunctions, Sha256Path, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Hardware" : "Portable");
                         });

TEST(Sha256Paths, AgreeOnRandomMessagesInRandomPieces) {
  if (!sha256_hardware_supported()) GTEST_SKIP() << "no SHA extensions";
  // The fixed seed makes every run use the same messages, with lengths from 0 to 2999.
  std::mt19937_64 rng(256);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> msg(rng() % 3000);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    std::string got[2];
    for (int hw = 0; hw < 2; ++hw) {
      // Lives for one pass of the loop, so the automatic choice is back before the other block
      // function is forced.
      ShaPath path(hw == 1);
      Sha256Context ctx;
      sha256_init(&ctx);
      // Seeded by the round and created anew in each pass, so both block functions get identical
      // cuts.
      std::mt19937_64 cut(static_cast<uint64_t>(round));
      for (size_t pos = 0; pos < msg.size();) {
        // A piece can be 0 bytes long, which also tests empty updates. pos then stays put, and the
        // loop goes on with the next draw.
        const size_t n = std::min<size_t>(msg.size() - pos, cut() % 300);
        sha256_update(&ctx, msg.data() + pos, n);
        pos += n;
      }
      uint8_t d[32];
      sha256_final(&ctx, d);
      got[hw] = hex(d);
    }
    // got[0] is the portable digest and got[1] the hardware one. Neither is compared with a known
    // value here, as KnownDigests does that.
    EXPECT_EQ(got[1], got[0]) << "length " << msg.size();
  }
}

}  // namespace
