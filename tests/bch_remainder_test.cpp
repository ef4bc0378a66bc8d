// The fast remainder paths against the byte-wise table walk: for all 82 codes,
// lengths at the edges (0, 1, k - 1, k, odd tails, window boundaries) and at
// random, random data, parity bytes that are right, random, or hit by random
// bit errors, data stored with and apart from its parity; every path that this
// machine supports is forced in turn.  Also the path selection itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/remainder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct EncoderDeleter {
  void operator()(BchEncoder* e) const { bch_encoder_free(e); }
};
using EncoderPtr = std::unique_ptr<BchEncoder, EncoderDeleter>;

// Restores the automatic choice after every test.
class Remainder : public ::testing::Test {
 protected:
  void TearDown() override { bch_remainder_select(BCH_REMAINDER_AUTO); }
};

std::vector<int> fast_paths() {
  std::vector<int> paths;
  for (int p = 0; p < BCH_REMAINDER_PATH_COUNT; ++p)
    if (p != BCH_REMAINDER_TABLE && bch_remainder_supported(p)) paths.push_back(p);
  return paths;
}

Bytes random_bytes(std::mt19937_64& rng, uint64_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Lengths that exercise the end-aligned words, the head window and the
// short-message path: everything up to 40, both sides of the window sizes
// of 16 and 32 words and their multiples, k - 1, k and a few random ones.
std::vector<uint64_t> lengths_for(uint64_t k, std::mt19937_64& rng) {
  std::vector<uint64_t> v;
  for (uint64_t n = 0; n <= 40; ++n) v.push_back(n);
  for (uint64_t base : {128u, 256u, 384u, 512u, 1024u})
    for (uint64_t d = 0; d < 3; ++d) v.push_back(base - 1 + d);
  for (int i = 0; i < 4; ++i) v.push_back(rng() % (k + 1));
  v.push_back(k - 1);
  v.push_back(k);
  std::vector<uint64_t> out;
  for (uint64_t n : v)
    if (n <= k) out.push_back(n);
  return out;
}

Bytes parity_on(int path, const uint8_t* data, uint64_t len, const BchEncoder* enc) {
  EXPECT_EQ(bch_remainder_select(path), 0);
  Bytes reg(static_cast<size_t>(enc->parity_bytes), 0xa5);
  bch_remainder_parity(data, len, enc, reg.data());
  return reg;
}

Bytes codeword_on(int path, const uint8_t* data, uint64_t len, const uint8_t* parity,
                  const BchEncoder* enc) {
  EXPECT_EQ(bch_remainder_select(path), 0);
  Bytes reg(static_cast<size_t>(enc->parity_bytes), 0x5a);
  bch_remainder_codeword(data, len, parity, enc, reg.data());
  return reg;
}

TEST_F(Remainder, EveryPathMatchesTheTableWalkOnAllCodes) {
  const std::vector<int> paths = fast_paths();
  std::mt19937_64 rng(20240611);
  for (const BchPoly& poly : PolyRegistry) {
    SCOPED_TRACE(testing::Message() << "poly " << poly.id);
    EncoderPtr enc(bch_encoder_new(&poly));
    ASSERT_TRUE(enc);
    const uint64_t k = bch_data_bytes(&poly);
    const uint64_t pb = bch_parity_bytes(&poly);
    for (uint64_t len : lengths_for(k, rng)) {
      SCOPED_TRACE(testing::Message() << "len " << len);
      const Bytes data = random_bytes(rng, len);
      const Bytes want_parity = parity_on(BCH_REMAINDER_TABLE, data.data(), len, enc.get());

      // Stored words: the codeword itself, random parity (random padding
      // bits included), and the codeword with 1..t+1 random bit errors.
      std::vector<Bytes> words;
      Bytes cw = data;
      cw.insert(cw.end(), want_parity.begin(), want_parity.end());
      words.push_back(cw);
      Bytes junk = data;
      const Bytes rp = random_bytes(rng, pb);
      junk.insert(junk.end(), rp.begin(), rp.end());
      words.push_back(junk);
      Bytes hit = cw;
      const uint64_t N = 8 * len + poly.parity_bits;
      const int errors = 1 + static_cast<int>(rng() % (poly.t + 1));
      for (int e = 0; e < errors; ++e) {
        const uint64_t q = rng() % N;
        hit[q / 8] ^= static_cast<uint8_t>(0x80u >> (q % 8));
      }
      words.push_back(hit);

      std::vector<Bytes> want_rem;
      for (const Bytes& w : words)
        want_rem.push_back(codeword_on(BCH_REMAINDER_TABLE, w.data(), len, w.data() + len, enc.get()));
      EXPECT_EQ(want_rem[0], Bytes(pb, 0));

      for (int path : paths) {
        SCOPED_TRACE(bch_remainder_path_name(path));
        ASSERT_EQ(parity_on(path, data.data(), len, enc.get()), want_parity);
        for (size_t i = 0; i < words.size(); ++i) {
          const Bytes& w = words[i];
          ASSERT_EQ(codeword_on(path, w.data(), len, w.data() + len, enc.get()), want_rem[i])
              << "word " << i;
          // The same word with its parity stored elsewhere.
          const Bytes apart(w.begin() + static_cast<long>(len), w.end());
          ASSERT_EQ(codeword_on(path, w.data(), len, apart.data(), enc.get()), want_rem[i])
              << "word " << i << " apart";
        }
      }
    }
  }
}

// The bulk functions on runs of 1..9 full chunks (odd tails of the
// interleaved kernels included) against chunk-by-chunk table parities, on
// all codes and every path; each run lies in its own allocation so that a
// read before the first or past the last message is caught by the sanitizer
// build.  Stripping stops at a codeword hit by one bit error, anywhere.
TEST_F(Remainder, BulkEncodeAndStripMatchTheTableWalkOnAllCodes) {
  std::vector<int> paths = fast_paths();
  paths.push_back(BCH_REMAINDER_TABLE);
  std::mt19937_64 rng(5150);
  for (const BchPoly& poly : PolyRegistry) {
    SCOPED_TRACE(testing::Message() << "poly " << poly.id);
    EncoderPtr enc(bch_encoder_new(&poly));
    ASSERT_TRUE(enc);
    const uint64_t k = bch_data_bytes(&poly), pb = bch_parity_bytes(&poly), n = k + pb;
    const bool bulk = n <= BCH_REMAINDER_BULK_BYTES;
    const uint64_t most = bulk ? 9 : 2;
    const Bytes data = random_bytes(rng, most * k);
    Bytes want;
    for (uint64_t i = 0; i < most; ++i) {
      want.insert(want.end(), data.begin() + static_cast<long>(i * k),
                  data.begin() + static_cast<long>((i + 1) * k));
      const Bytes par = parity_on(BCH_REMAINDER_TABLE, data.data() + i * k, k, enc.get());
      want.insert(want.end(), par.begin(), par.end());
    }
    for (uint64_t count = 1; count <= most; ++count) {
      SCOPED_TRACE(testing::Message() << "count " << count);
      const Bytes in(data.begin(), data.begin() + static_cast<long>(count * k));
      const Bytes stored(want.begin(), want.begin() + static_cast<long>(count * n));
      const uint64_t dirty = rng() % (count + 1);  // count: every codeword clean
      Bytes hit = stored;
      if (dirty < count) {
        const uint64_t q = rng() % (8 * k + poly.parity_bits);
        hit[dirty * n + q / 8] ^= static_cast<uint8_t>(0x80u >> (q % 8));
      }
      for (int path : paths) {
        SCOPED_TRACE(bch_remainder_path_name(path));
        ASSERT_EQ(bch_remainder_select(path), 0);
        Bytes got(count * n);
        bch_remainder_encode_chunks(in.data(), count, enc.get(), got.data());
        ASSERT_EQ(got, stored);
        Bytes out(count * k, 0xee);
        const uint64_t clean =
            bch_remainder_strip_clean(bulk ? hit.data() : stored.data(), count, enc.get(), out.data());
        ASSERT_EQ(clean, bulk ? dirty : 0);
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(clean * k), in.begin()));
      }
    }
  }
}

// An oracle outside the table: the bit-serial parity of the encoder.
TEST_F(Remainder, FastParityEqualsTheBitwiseParity) {
  std::mt19937_64 rng(7);
  for (uint16_t id : {0x0001, 0x0005, 0x000b, 0x0016, 0x003a, 0x004f, 0x0052}) {
    const BchPoly* poly = bch_poly_by_id(id);
    EncoderPtr enc(bch_encoder_new(poly));
    for (uint64_t len : {uint64_t{1}, uint64_t{15}, uint64_t{300}, uint64_t{4099}}) {
      const uint64_t n = std::min<uint64_t>(len, bch_data_bytes(poly));
      const Bytes data = random_bytes(rng, n);
      Bytes want(bch_parity_bytes(poly));
      ASSERT_EQ(bch_parity_bitwise(data.data(), n, poly, want.data()), 0);
      for (int path : fast_paths())
        EXPECT_EQ(parity_on(path, data.data(), n, enc.get()), want)
            << "poly " << id << " len " << n << " " << bch_remainder_path_name(path);
    }
  }
}

// The worked codewords of "abc" come out of every path.
TEST_F(Remainder, WorkedCodewordsOnEveryPath) {
  struct Case {
    uint16_t id;
    Bytes parity;
  };
  const Case cases[] = {
      {0x0001, {0x46}},
      {0x0004, {0x9e, 0xdf}},
      {0x0005, {0xe7, 0x00}},
      {0x000b, {0x8f, 0x0b, 0x7a, 0xb1, 0x8c, 0x78, 0xa1, 0x6f, 0x1f, 0xc5}},
  };
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  std::vector<int> paths = fast_paths();
  paths.push_back(BCH_REMAINDER_TABLE);
  for (const Case& c : cases) {
    const BchPoly* poly = bch_poly_by_id(c.id);
    EncoderPtr enc(bch_encoder_new(poly));
    for (int path : paths) {
      EXPECT_EQ(parity_on(path, abc, 3, enc.get()), c.parity)
          << "poly " << c.id << " " << bch_remainder_path_name(path);
      // A flipped padding bit of 0x0005's last parity byte is not part of the word.
      Bytes cw = {0x61, 0x62, 0x63};
      cw.insert(cw.end(), c.parity.begin(), c.parity.end());
      if (c.id == 0x0005) cw.back() ^= 0x01;
      EXPECT_EQ(codeword_on(path, cw.data(), 3, cw.data() + 3, enc.get()),
                Bytes(c.parity.size(), 0))
          << "poly " << c.id << " " << bch_remainder_path_name(path);
    }
  }
}

TEST_F(Remainder, SelectionRefusesUnknownAndUnsupportedPaths) {
  EXPECT_EQ(bch_remainder_supported(BCH_REMAINDER_TABLE), 1);
  EXPECT_EQ(bch_remainder_supported(BCH_REMAINDER_SLICE8), 1);
  EXPECT_EQ(bch_remainder_supported(-1), 0);
  EXPECT_EQ(bch_remainder_supported(BCH_REMAINDER_PATH_COUNT), 0);
  ASSERT_EQ(bch_remainder_select(BCH_REMAINDER_SLICE8), 0);
  EXPECT_EQ(bch_remainder_select(BCH_REMAINDER_PATH_COUNT), -1);
  EXPECT_EQ(bch_remainder_select(-7), -1);
  for (int p = 0; p < BCH_REMAINDER_PATH_COUNT; ++p) {
    if (!bch_remainder_supported(p)) {
      EXPECT_EQ(bch_remainder_select(p), -1);
    }
  }
  EXPECT_EQ(bch_remainder_active(), BCH_REMAINDER_SLICE8);
  // The automatic choice is the most capable supported path.
  ASSERT_EQ(bch_remainder_select(BCH_REMAINDER_AUTO), 0);
  int best = BCH_REMAINDER_SLICE8;
  for (int p = BCH_REMAINDER_CLMUL; p < BCH_REMAINDER_PATH_COUNT; ++p)
    if (bch_remainder_supported(p)) best = p;
  EXPECT_EQ(bch_remainder_active(), best);
  EXPECT_STREQ(bch_remainder_path_name(BCH_REMAINDER_VPCLMUL), "vpclmul");
  EXPECT_STREQ(bch_remainder_path_name(9), "?");
}

// Whole blobs through the encoder and decoder are byte for byte the same on
// every path, including a pinned small-k code with a short last chunk.
TEST_F(Remainder, BlobsAreTheSameOnEveryPath) {
  std::mt19937_64 rng(99);
  struct Case {
    uint16_t id;
    uint64_t L;
  };
  // Lengths with a short last chunk, and whole chunks only (the last parity
  // then ends the buffer).
  const Case cases[] = {{0x0001, 28}, {0x0001, 45}, {0x0003, 300}, {0x0004, 290},
                        {0x0009, 200}, {0x002e, 100000}, {0x0050, 1u << 20}};
  for (const Case& c : cases) {
    const uint16_t id = c.id;
    const BchPoly* poly = bch_poly_by_id(id);
    const Bytes data = random_bytes(rng, c.L);
    const uint64_t size = bch_encoded_size(data.size(), poly);
    ASSERT_EQ(bch_remainder_select(BCH_REMAINDER_TABLE), 0);
    Bytes want(size);
    SCOPED_TRACE(testing::Message() << "poly " << id << " L " << c.L);
    ASSERT_EQ(bch_encode_blob(data.data(), data.size(), poly, want.data()), size);
    for (int path : fast_paths()) {
      ASSERT_EQ(bch_remainder_select(path), 0);
      Bytes got(size);
      ASSERT_EQ(bch_encode_blob(data.data(), data.size(), poly, got.data()), size);
      EXPECT_EQ(got, want) << "poly " << id << " " << bch_remainder_path_name(path);
      Bytes back(data.size());
      int32_t total = -1;
      ASSERT_EQ(bch_decode_blob(got.data(), size, data.size(), poly, back.data(), &total), 0);
      EXPECT_EQ(total, 0);
      EXPECT_EQ(back, data);
      // One bit error in the first codeword is still found and corrected.
      got[3] ^= 0x10;
      ASSERT_EQ(bch_decode_blob(got.data(), size, data.size(), poly, back.data(), &total), 0);
      EXPECT_EQ(total, 1);
      EXPECT_EQ(back, data);
    }
  }
}

// Blob decoding recognises runs of clean codewords in bulk; its result must
// still be that of decoding every codeword on its own.  Errors of one bit up
// to t + 1 bits fall on random codewords, including the first and the last,
// of small-k codes (bulk kernels) and larger ones (the general loop).
TEST_F(Remainder, BlobDecodeEqualsCodewordByCodeword) {
  std::mt19937_64 rng(4242);
  for (uint16_t id : {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x000b, 0x0017}) {
    const BchPoly* poly = bch_poly_by_id(id);
    const uint64_t k = bch_data_bytes(poly), pb = bch_parity_bytes(poly);
    const uint64_t L = 40 * k + 1 + rng() % (k - 1);  // 41 codewords, the last one short
    const Bytes data = random_bytes(rng, L);
    const uint64_t size = bch_encoded_size(L, poly);
    Bytes clean(size);
    ASSERT_EQ(bch_encode_blob(data.data(), L, poly, clean.data()), size);
    for (int trial = 0; trial < 12; ++trial) {
      Bytes blob = clean;
      const uint64_t words = (L + k - 1) / k;
      const int hits = 1 + static_cast<int>(rng() % 3);
      for (int h = 0; h < hits; ++h) {
        const uint64_t w = h == 0 ? (trial % 2 ? 0 : words - 1) : rng() % words;
        const uint64_t len = std::min(k, L - w * k);
        const int flips = 1 + static_cast<int>(rng() % (poly->t + 1));
        for (int f = 0; f < flips; ++f) {
          const uint64_t q = rng() % (8 * len + poly->parity_bits);
          blob[w * (k + pb) + q / 8] ^= static_cast<uint8_t>(0x80u >> (q % 8));
        }
      }
      // The oracle: every codeword through bch_decode_codeword.
      Bytes want(L);
      int want_rc = 0;
      int32_t want_total = 0;
      for (uint64_t w = 0; w < words && want_rc == 0; ++w) {
        const uint64_t len = std::min(k, L - w * k);
        int32_t count = 0;
        want_rc = bch_decode_codeword(blob.data() + w * (k + pb), len + pb, len, poly,
                                      want.data() + w * k, &count);
        want_total += count;
      }
      std::vector<int> paths = fast_paths();
      paths.push_back(BCH_REMAINDER_TABLE);
      for (int path : paths) {
        SCOPED_TRACE(testing::Message() << "poly " << id << " trial " << trial << " "
                                        << bch_remainder_path_name(path));
        ASSERT_EQ(bch_remainder_select(path), 0);
        Bytes got(L);
        int32_t total = -1;
        const int rc = bch_decode_blob(blob.data(), size, L, poly, got.data(), &total);
        ASSERT_EQ(rc, want_rc);
        if (rc == 0) {
          EXPECT_EQ(total, want_total);
          EXPECT_EQ(got, want);
        }
        // One byte more or less than the layout is refused either way.
        EXPECT_EQ(bch_decode_blob(clean.data(), size - 1, L, poly, got.data(), &total), -1);
        Bytes longer = clean;
        longer.push_back(0);
        EXPECT_EQ(bch_decode_blob(longer.data(), size + 1, L, poly, got.data(), &total), -1);
      }
    }
  }
}

}  // namespace
