// The decoder: worked codewords, syndromes against direct evaluation, the
// error locator, seeded error patterns over every code, shortened codes, blob
// size rules and batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "bch/decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

void flip(Bytes& b, uint64_t q) { b[q / 8] ^= static_cast<uint8_t>(0x80u >> (q % 8)); }

Bytes random_bytes(std::mt19937_64& rng, uint64_t len) {
  Bytes b(len);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes encode_codeword(const Bytes& data, const BchPoly* p) {
  Bytes cw(data.size() + bch_parity_bytes(p));
  EXPECT_EQ(bch_encode_codeword(data.data(), data.size(), p, cw.data()), 0);
  return cw;
}

Bytes encode_blob(const Bytes& data, const BchPoly* p) {
  Bytes out(bch_encoded_size(data.size(), p));
  EXPECT_EQ(bch_encode_blob(data.data(), data.size(), p, out.data()), out.size());
  return out;
}

struct Decoded {
  int rc;
  Bytes data;
  int32_t count;
};

Decoded decode(const Bytes& cw, uint64_t len, const BchPoly* p) {
  Decoded d{0, Bytes(len + 1, 0xa5), -7};
  d.rc = bch_decode_codeword(cw.data(), cw.size(), len, p, d.data.data(), &d.count);
  EXPECT_EQ(d.data[len], 0xa5) << "wrote past len";
  d.data.resize(len);
  return d;
}

// `count` distinct positions among the first `nbits` bits.
std::vector<uint64_t> positions(std::mt19937_64& rng, uint64_t nbits, int count) {
  std::set<uint64_t> s;
  while (static_cast<int>(s.size()) < count) s.insert(rng() % nbits);
  return {s.begin(), s.end()};
}

}  // namespace

TEST(BchDecoder, WorkedCodewords) {
  struct Case {
    uint16_t id;
    Bytes stored;
    int rc;
    int32_t count;
  };
  const Bytes abc = {0x61, 0x62, 0x63};
  const Case cases[] = {
      {0x0001, {0x61, 0x62, 0x63, 0x46}, 0, 0},
      {0x0001, {0xe1, 0x62, 0x63, 0x46}, 0, 1},  // bit 0
      {0x0001, {0x61, 0x62, 0x63, 0x44}, 0, 1},  // a parity bit
      {0x0001, {0x61, 0x62, 0x63, 0x47}, 0, 0},  // the padding bit
      {0x0001, {0xa1, 0x62, 0x63, 0x46}, -1, 0},  // two bits
      {0x0004, {0x61, 0x62, 0x63, 0x9e, 0xdf}, 0, 0},
      {0x0004, {0xe1, 0x62, 0x62, 0x9e, 0xdf}, 0, 2},
      {0x0004, {0x65, 0x42, 0x6b, 0x9e, 0xdf}, -1, 0},  // three bits
      {0x0005, {0x61, 0x62, 0x63, 0xe7, 0x80}, 0, 1},
      {0x0005, {0x61, 0x62, 0x63, 0xe7, 0x40}, 0, 0},  // padding
      {0x0005, {0x61, 0x62, 0x63, 0xe7, 0x01}, 0, 0},  // padding
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.stored, 3, bch_poly_by_id(c.id));
    EXPECT_EQ(d.rc, c.rc) << std::hex << c.id << " " << int(c.stored[0]);
    if (c.rc == 0) {
      EXPECT_EQ(d.count, c.count) << std::hex << c.id << " " << int(c.stored.back());
      EXPECT_EQ(d.data, abc);
    } else {
      EXPECT_EQ(d.data, Bytes(3, 0xa5)) << "output touched on failure";
    }
  }
  // The empty blob of 0x0001 is the single byte 00.
  const BchPoly* p1 = bch_poly_by_id(0x0001);
  const struct {
    uint8_t byte;
    int rc;
    int32_t total;
  } empties[] = {{0x00, 0, 0}, {0x80, 0, 1}, {0x01, 0, 0}, {0xc0, -1, 0}};
  for (const auto& e : empties) {
    int32_t total = -7;
    EXPECT_EQ(bch_decode_blob(&e.byte, 1, 0, p1, nullptr, &total), e.rc) << int(e.byte);
    EXPECT_EQ(total, e.total) << int(e.byte);
  }
}

// Syndromes equal the received word evaluated at alpha^j, computed directly
// over all N bits; a clean word reports 1 and a wrong size -1.
TEST(BchDecoder, SyndromesEqualDirectEvaluation) {
  std::mt19937_64 rng(5);
  for (uint16_t id : {0x0001, 0x0007, 0x000b, 0x0016, 0x0034, 0x0052}) {
    const BchPoly* p = bch_poly_by_id(id);
    BchEncoder* enc = bch_encoder_new(p);
    ASSERT_NE(enc, nullptr);
    const GaloisField* f = gf_field_get(p->m);
    ASSERT_NE(f, nullptr);
    const uint64_t len = 1 + rng() % 40;
    Bytes cw = encode_codeword(random_bytes(rng, len), p);
    uint32_t s[BCH_MAX_SYNDROMES] = {};
    EXPECT_EQ(bch_syndromes(cw.data(), cw.size(), len, p->m, p->t, p->parity_bits, enc, f, s), 1);
    EXPECT_EQ(bch_syndromes(cw.data(), cw.size() - 1, len, p->m, p->t, p->parity_bits, enc, f, s),
              -1);
    const uint64_t nbits = 8 * len + p->parity_bits;
    // At most 2t errors: never a codeword, so the word is not clean.
    for (uint64_t q : positions(rng, nbits, std::min(p->t + 3, 2 * p->t))) flip(cw, q);
    ASSERT_EQ(bch_syndromes(cw.data(), cw.size(), len, p->m, p->t, p->parity_bits, enc, f, s), 0);
    for (int j = 1; j <= 2 * p->t; ++j)
      EXPECT_EQ(s[j - 1], gf_eval_bits(cw.data(), nbits, f->exp[j], f->prim, p->m))
          << "id " << id << " S_" << j;
    bch_encoder_free(enc);
  }
}

// Syndromes of two known error locators give sigma = (1 + X1 x)(1 + X2 x).
TEST(BchDecoder, LocatorOfTwoErrors) {
  const GaloisField* f = gf_field_get(10);
  ASSERT_NE(f, nullptr);
  const uint32_t x1 = f->exp[17], x2 = f->exp[900];
  uint32_t s[BCH_MAX_SYNDROMES];
  const int t = 8;
  for (int j = 1; j <= 2 * t; ++j)
    s[j - 1] = f->exp[17u * j % f->n] ^ f->exp[900u * j % f->n];
  uint32_t sigma[BCH_LOCATOR_SIZE] = {};
  ASSERT_EQ(bch_find_error_locator(s, t, f->prim, 10, sigma), 2);
  EXPECT_EQ(sigma[0], 1u);
  EXPECT_EQ(sigma[1], x1 ^ x2);
  EXPECT_EQ(sigma[2], gf_mul(x1, x2, f));
  EXPECT_EQ(bch_find_error_locator(s, 0, f->prim, 10, sigma), 0);
  // Syndromes 0, ..., 0, 1 have no recurrence shorter than 64: the locator
  // claims 64 errors and writes no more than its 33 coefficients.
  uint32_t tail[BCH_MAX_SYNDROMES] = {};
  tail[BCH_MAX_SYNDROMES - 1] = 1;
  uint32_t wide[BCH_LOCATOR_SIZE + 8];
  std::fill(std::begin(wide), std::end(wide), 0xdeadu);
  EXPECT_EQ(bch_find_error_locator(tail, 32, f->prim, 10, wide), 64);
  for (int i = BCH_LOCATOR_SIZE; i < BCH_LOCATOR_SIZE + 8; ++i) EXPECT_EQ(wide[i], 0xdeadu);
}

// Every code, seeded: chunks of lengths 0, 1, shortened and (where a full
// codeword is cheap) k - 1 and k; error patterns of weight 1, t and one in
// between anywhere among the N bits decode to the data with the exact count.
TEST(BchDecoder, EveryCodeCorrectsUpToT) {
  std::mt19937_64 rng(0x5eed);
  for (const BchPoly& p : PolyRegistry) {
    const uint64_t k = bch_data_bytes(&p);
    std::vector<uint64_t> lengths = {0, 1, 2 + rng() % std::min<uint64_t>(300, k - 2)};
    if (p.m <= 13) lengths.insert(lengths.end(), {k - 1, k});
    for (uint64_t len : lengths) {
      const Bytes data = random_bytes(rng, len);
      const Bytes cw = encode_codeword(data, &p);
      const uint64_t nbits = 8 * len + p.parity_bits;
      std::set<int> weights = {1, static_cast<int>(p.t), 1 + static_cast<int>(rng() % p.t)};
      for (int w : weights) {
        Bytes bad = cw;
        for (uint64_t q : positions(rng, nbits, w)) flip(bad, q);
        const Decoded d = decode(bad, len, &p);
        ASSERT_EQ(d.rc, 0) << "id " << p.id << " len " << len << " weight " << w;
        EXPECT_EQ(d.count, w) << "id " << p.id << " len " << len;
        EXPECT_EQ(d.data, data) << "id " << p.id << " len " << len;
      }
    }
  }
}

// Errors only in the parity bits are counted; padding bits are never read.
TEST(BchDecoder, ParityErrorsCountedPaddingIgnored) {
  std::mt19937_64 rng(21);
  for (uint16_t id : {0x0001, 0x0005, 0x000e, 0x0019, 0x003b, 0x004d}) {
    const BchPoly* p = bch_poly_by_id(id);
    const uint64_t len = std::min<uint64_t>(20, bch_data_bytes(p));
    const Bytes data = random_bytes(rng, len);
    Bytes cw = encode_codeword(data, p);
    const int r = p->parity_bits;
    ASSERT_NE(r % 8, 0) << id;
    for (int q = 8 * len + r; q < 8 * static_cast<int>(cw.size()); ++q) flip(cw, q);
    Decoded d = decode(cw, len, p);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.count, 0) << id;
    EXPECT_EQ(d.data, data);
    for (uint64_t q : positions(rng, r, p->t)) flip(cw, 8 * len + q);
    d = decode(cw, len, p);
    ASSERT_EQ(d.rc, 0) << id;
    EXPECT_EQ(d.count, p->t) << id;
    EXPECT_EQ(d.data, data);
  }
}

// t + 1 errors are refused or land on another codeword within t: never a
// success that reports more than t.
TEST(BchDecoder, BeyondTNeverReportsMoreThanT) {
  std::mt19937_64 rng(77);
  int refused = 0;
  for (const BchPoly& p : PolyRegistry) {
    const uint64_t len = 1 + rng() % 64;
    const Bytes data = random_bytes(rng, len);
    const Bytes cw = encode_codeword(data, &p);
    for (int trial = 0; trial < 3; ++trial) {
      Bytes bad = cw;
      for (uint64_t q : positions(rng, 8 * len + p.parity_bits, p.t + 1)) flip(bad, q);
      const Decoded d = decode(bad, len, &p);
      if (d.rc != 0) {
        ++refused;
        continue;
      }
      EXPECT_LE(d.count, static_cast<int32_t>(p.t)) << "id " << p.id;
      EXPECT_GE(d.count, 1);
    }
  }
  EXPECT_GT(refused, 0);
}

// A single error whose position lies in the shortened part of the code: the
// word differs from a codeword by x^D mod g(x) with D >= N, which sits in the
// parity bits.  Its locator's root is never visited, so the decode fails; the
// same construction with D < N is an ordinary single error.
TEST(BchDecoder, RootInShortenedPartFails) {
  struct Case {
    uint16_t id;
    uint64_t len, D;
    bool inside;
  };
  const Case cases[] = {
      {0x0001, 3, 100, false}, {0x0001, 3, 20, true},    {0x0004, 10, 200, false},
      {0x000b, 5, 900, false}, {0x000b, 5, 30, true},    {0x0016, 2, 4000, false},
  };
  std::mt19937_64 rng(4);
  for (const Case& c : cases) {
    const BchPoly* p = bch_poly_by_id(c.id);
    BchEncoder* enc = bch_encoder_new(p);
    ASSERT_NE(enc, nullptr);
    // x^D mod g in register form, by D bit steps starting from the constant 1.
    Bytes reg(enc->parity_bytes, 0);
    const int r = p->parity_bits;
    reg[(r - 1) / 8] = static_cast<uint8_t>(0x80u >> ((r - 1) % 8));  // x^0
    for (uint64_t i = 0; i < c.D; ++i) bch_step_bit(reg.data(), 0, enc->gen_bits, enc->parity_bytes);
    bch_encoder_free(enc);
    const Bytes data = random_bytes(rng, c.len);
    Bytes cw = encode_codeword(data, p);
    for (size_t i = 0; i < reg.size(); ++i) cw[c.len + i] ^= reg[i];
    const Decoded d = decode(cw, c.len, p);
    if (c.inside) {
      ASSERT_EQ(d.rc, 0) << std::hex << c.id;
      EXPECT_EQ(d.count, 1);
      Bytes fixed = cw;
      flip(fixed, 8 * c.len + r - 1 - c.D);
      EXPECT_EQ(d.data, Bytes(fixed.begin(), fixed.begin() + c.len));
    } else {
      EXPECT_EQ(d.rc, -1) << std::hex << c.id << " D " << std::dec << c.D;
    }
  }
}

TEST(BchDecoder, BlobRoundTripAndSizeRules) {
  std::mt19937_64 rng(13);
  for (uint16_t id : {0x0001, 0x0004, 0x000b, 0x0019}) {
    const BchPoly* p = bch_poly_by_id(id);
    const uint64_t k = bch_data_bytes(p), pb = bch_parity_bytes(p);
    for (uint64_t L : {uint64_t{1}, k, k + 1, 3 * k - 2}) {
      const Bytes data = random_bytes(rng, L);
      Bytes blob = encode_blob(data, p);
      // t errors in every codeword.
      int32_t expected = 0;
      for (uint64_t pos = 0, done = 0; done < L;) {
        const uint64_t s = std::min(k, L - done);
        for (uint64_t q : positions(rng, 8 * s + p->parity_bits, p->t)) flip(blob, 8 * pos + q);
        expected += p->t;
        pos += s + pb;
        done += s;
      }
      Bytes out(L);
      int32_t total = -1;
      ASSERT_EQ(bch_decode_blob(blob.data(), blob.size(), L, p, out.data(), &total), 0);
      EXPECT_EQ(total, expected);
      EXPECT_EQ(out, data);

      Bytes longer = blob;
      longer.push_back(0);
      total = -1;
      std::fill(out.begin(), out.end(), 0);
      EXPECT_EQ(bch_decode_blob(longer.data(), longer.size(), L, p, out.data(), &total), -1);
      EXPECT_EQ(total, 0);
      EXPECT_EQ(out, data) << "trailing bytes are caught after every codeword was decoded";
      EXPECT_EQ(bch_decode_blob(blob.data(), blob.size() - 1, L, p, out.data(), &total), -1);
      EXPECT_EQ(bch_decode_blob(blob.data(), blob.size(), L + 1, p, out.data(), &total), -1);
    }
    // The empty blob: exactly pb bytes.
    const Bytes zeros(pb + 1, 0);
    int32_t total = -1;
    EXPECT_EQ(bch_decode_blob(zeros.data(), pb, 0, p, nullptr, &total), 0);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(bch_decode_blob(zeros.data(), pb + 1, 0, p, nullptr, &total), -1);
    EXPECT_EQ(bch_decode_blob(zeros.data(), pb, 0, p, nullptr, nullptr), 0);
  }
}

// One codeword beyond repair fails the whole blob, wherever it lies, while
// every other codeword would decode.
TEST(BchDecoder, OneBadCodewordFailsTheBlob) {
  std::mt19937_64 rng(17);
  const BchPoly* p = bch_poly_by_id(0x0002);  // t = 2, k = 14
  const uint64_t k = bch_data_bytes(p), pb = bch_parity_bytes(p);
  const uint64_t L = 5 * k;
  const Bytes data = random_bytes(rng, L);
  const Bytes blob = encode_blob(data, p);
  for (uint64_t bad_index : {uint64_t{0}, uint64_t{2}, uint64_t{4}}) {
    Bytes damaged = blob;
    const uint64_t start = bad_index * (k + pb);
    // Three errors exceed t; some triples land within t of another codeword,
    // so draw triples until one is refused.
    Bytes one(k);
    int tries = 0;
    do {
      std::copy(blob.begin() + start, blob.begin() + start + k + pb, damaged.begin() + start);
      for (uint64_t q : positions(rng, 8 * (k + pb) - 2, 3)) flip(damaged, 8 * start + q);
    } while (bch_decode_codeword(damaged.data() + start, k + pb, k, p, one.data(), nullptr) == 0 &&
             ++tries < 100);
    ASSERT_LT(tries, 100);
    flip(damaged, 8 * ((start + k + pb) % blob.size()));  // a correctable neighbour
    Bytes out(L);
    int32_t total = -1;
    EXPECT_EQ(bch_decode_blob(damaged.data(), damaged.size(), L, p, out.data(), &total), -1)
        << bad_index;
    EXPECT_EQ(total, 0);
  }
}

// Full-length codewords of the largest field: positions wrap the whole group.
TEST(BchDecoder, FullCodewordsOfTheLargestField) {
  std::mt19937_64 rng(31);
  for (uint16_t id : {0x004d, 0x0050}) {
    const BchPoly* p = bch_poly_by_id(id);
    const uint64_t k = bch_data_bytes(p);
    const Bytes data = random_bytes(rng, k);
    Bytes cw = encode_codeword(data, p);
    const uint64_t nbits = 8 * k + p->parity_bits;
    std::set<uint64_t> where = {nbits - 1};  // the last parity bit
    if (p->t > 1) where.insert(0);             // and the first data bit
    while (where.size() < p->t) where.insert(rng() % nbits);
    for (uint64_t q : where) flip(cw, q);
    const Decoded d = decode(cw, k, p);
    ASSERT_EQ(d.rc, 0) << std::hex << id;
    EXPECT_EQ(d.count, static_cast<int32_t>(where.size()));
    EXPECT_TRUE(d.data == data);
  }
}

TEST(BchDecoder, Batch) {
  EXPECT_EQ(bch_decode_batch(nullptr, 0), -1);
  BchBatchItem none[1] = {};
  EXPECT_EQ(bch_decode_batch(none, -1), -1);
  EXPECT_EQ(bch_decode_batch(none, 0), 0);

  std::mt19937_64 rng(23);
  const BchPoly* p = bch_poly_by_id(0x0009);  // m = 10, t = 2
  const uint64_t k = bch_data_bytes(p);
  const Bytes a = random_bytes(rng, 2 * k + 9), b = random_bytes(rng, 30);
  Bytes blob_a = encode_blob(a, p), blob_b = encode_blob(b, p);
  flip(blob_a, 3);
  flip(blob_a, 8 * (k + 5));  // second codeword
  Bytes blob_b_bad = blob_b;
  for (int q : {0, 1, 2}) flip(blob_b_bad, q);
  Bytes scratch(b.size());
  ASSERT_EQ(bch_decode_blob(blob_b_bad.data(), blob_b_bad.size(), b.size(), p, scratch.data(),
                            nullptr),
            -1);
  const Bytes empty(bch_parity_bytes(p), 0);
  Bytes out_a(a.size()), out_b(b.size()), out_c(b.size()), out_d(8), out_e(b.size());
  BchBatchItem items[6] = {};
  items[0] = {blob_a.data(), blob_a.size(), a.size(), p, out_a.data(), out_a.size(), 9, 9, 9};
  items[1] = {nullptr, empty.size(), 0, p, out_d.data(), out_d.size(), 0, 0, 0};  // null in
  items[2] = {empty.data(), empty.size(), 0, p, out_d.data(), out_d.size(), 0, 0, 0};
  items[3] = {blob_b.data(), blob_b.size() - 1, b.size(), p, out_c.data(), out_c.size(), 0, 0, 0};
  items[4] = {blob_b_bad.data(), blob_b_bad.size(), b.size(), p, out_e.data(), out_e.size(), 0, 0, 0};
  items[5] = {blob_b.data(), blob_b.size(), b.size(), p, out_b.data(), b.size() - 1, 0, 0, 0};
  EXPECT_EQ(bch_decode_batch(items, 6), 1);
  const int32_t status[6] = {0, -1, 0, -1, -1, -1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(items[i].status, status[i]) << i;
  EXPECT_EQ(items[0].corrected, 2);
  EXPECT_EQ(items[0].out_len, a.size());
  EXPECT_EQ(out_a, a);
  EXPECT_EQ(items[2].out_len, 0u);
  EXPECT_EQ(items[2].corrected, 0);
  for (int i : {1, 3, 4, 5}) {
    EXPECT_EQ(items[i].out_len, 0u) << i;
    EXPECT_EQ(items[i].corrected, 0) << i;
  }
  items[5].out_cap = b.size();
  EXPECT_EQ(bch_decode_batch(items + 5, 1), 0);
  EXPECT_EQ(out_b, b);
}

// With the default hooks the mode changes nothing.
TEST(BchDecoder, ModesDecodeAlike) {
  std::mt19937_64 rng(29);
  const BchPoly* p = bch_poly_by_id(0x0010);
  const Bytes data = random_bytes(rng, 700);
  Bytes blob = encode_blob(data, p);
  flip(blob, 77);
  for (int mode : {BCH_ACCEL_ALWAYS, BCH_ACCEL_NEVER, BCH_ACCEL_AUTO}) {
    ASSERT_EQ(bch_accel_set_mode(mode), 0);
    Bytes out(data.size());
    int32_t total = 0;
    EXPECT_EQ(bch_decode_blob(blob.data(), blob.size(), data.size(), p, out.data(), &total), 0);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(out, data);
  }
}
