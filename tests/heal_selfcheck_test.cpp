// The self-check of re-encoded entries: the in-place proof must give the
// verdict of the full decode-and-compare on intact words, on words that the
// decoder repairs, and on words it must refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bch/encoder.h"
#include "bch/registry.h"
#include "heal/selfcheck.h"

namespace {

// One blob size under one code; the test derives the codeword layout from these two values.
struct Code {
  const char* name;
  const BchPoly* poly;
  uint64_t blob_size;
};

std::vector<Code> codes() {
  return {
      {"small k, many words, partial last", bch_poly_by_id(0x0001), 15 * 300 + 7},
      {"small k, exact words", bch_poly_by_id(0x0001), 15 * 40},
      {"one codeword, t = 4", bch_pick_poly(3000, 4), 3000},
      {"m = 22, t = 8, two words", bch_largest_poly(8), 600 * 1024},
      {"empty blob", bch_pick_poly(1, 2), 0},
  };
}

// Bit 0 is the top bit of byte 0: bit 10 flips mask 0x20 of byte 1.
void flip(std::vector<uint8_t>& bytes, uint64_t bit) { bytes[bit / 8] ^= uint8_t(0x80u >> (bit % 8)); }

class SelfCheck : public testing::TestWithParam<Code> {};

TEST_P(SelfCheck, InPlaceVerdictEqualsDecodeAndCompare) {
  const Code& c = GetParam();
  // A failed registry lookup has to stop here, since the seed below already reads the poly's id.
  ASSERT_NE(c.poly, nullptr);
  std::mt19937_64 rng(c.blob_size * 31 + c.poly->id);
  // The spare byte keeps the buffer non-empty for the empty blob; it lies past blob_size and is
  // never encoded.
  std::vector<uint8_t> blob(c.blob_size + 1);
  for (auto& b : blob) b = static_cast<uint8_t>(rng());
  const uint64_t size = bch_encoded_size(c.blob_size, c.poly);
  std::vector<uint8_t> stored(size);
  ASSERT_EQ(bch_encode_blob(blob.data(), c.blob_size, c.poly, stored.data()), size);
  const uint64_t k = bch_data_bytes(c.poly);
  const uint64_t pb = bch_parity_bytes(c.poly);
  // A blob shorter than k makes a shortened codeword, and an empty one leaves parity alone.
  const uint64_t word = std::min<uint64_t>(c.blob_size, k) + pb;  // bytes of the first codeword
  const uint64_t last_parity = size - pb;  // first parity byte of the last codeword

  struct Variant {
    const char* what;
    std::vector<uint8_t> stored;
    std::vector<uint8_t> blob;
    uint64_t size;
    bool expected;
    // False while expected is true marks words that only the decoder can bring to a match.
    bool in_place;  // whether the in-place proof alone holds
  };
  std::vector<Variant> variants;
  variants.push_back({"intact", stored, blob, size, true, true});
  {
    Variant v{"one data bit repaired", stored, blob, size, true, false};
    // With N = size - pb, bit 8N - 3 is mask 0x04 of byte N - 1, the last data byte. An empty blob
    // has no data, so a parity bit is flipped instead.
    if (c.blob_size > 0) flip(v.stored, 8 * (size - pb) - 3);  // data of the last codeword
    else flip(v.stored, 1);
    variants.push_back(v);
  }
  {
    Variant v{"one parity bit repaired", stored, blob, size, true, false};
    flip(v.stored, 8 * last_parity);
    variants.push_back(v);
  }
  {
    Variant v{"t + 1 errors in the first codeword", stored, blob, size, false, false};
    // i runs from 0 to t, giving t + 1 flips spread evenly from bit 0. With t = 4 they fall at 0,
    // 1/5, 2/5, 3/5 and 4/5 of the word, so all stay inside the first codeword.
    for (unsigned i = 0; i <= c.poly->t; ++i) flip(v.stored, (i * 8 * word) / (c.poly->t + 1));
    variants.push_back(v);
  }
  {
    // Only the size passed is short; the buffer keeps its full length.
    Variant v{"stored one byte short", stored, blob, size - 1, false, false};
    variants.push_back(v);
  }
  // An empty blob has no byte that could differ.
  if (c.blob_size > 0) {
    Variant v{"blob differs from the encoded data", stored, blob, size, false, false};
    v.blob[c.blob_size / 2] ^= 0x10;
    variants.push_back(v);
  }
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    // The copying check and the combined one must agree on each variant, also where the in-place
    // proof alone says no.
    EXPECT_EQ(reencoded_decodes_to_by_copy(v.stored.data(), v.size, v.blob.data(), c.blob_size,
                                           c.poly),
              v.expected);
    EXPECT_EQ(reencoded_decodes_to(v.stored.data(), v.size, v.blob.data(), c.blob_size, c.poly),
              v.expected);
    EXPECT_EQ(reencoded_proven_in_place(v.stored.data(), v.size, v.blob.data(), c.blob_size,
                                        c.poly),
              v.in_place);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, SelfCheck, testing::ValuesIn(codes()),
                         [](const testing::TestParamInfo<Code>& info) {
                           // Test names may hold only letters, digits and underscores, so "t = 4"
                           // becomes "t___4"; the names must stay distinct after this.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
