// The encoder: generator polynomials rebuilt from their definition, the worked
// codewords, table against bitwise parity for every code, divisibility of
// codewords by g(x), the blob layout, batches and the accelerator dispatch.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "bch/encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Polynomials over GF(2) as bit vectors: bit i of the vector is the
// coefficient of x^i.  Written here from scratch, independent of the codec.
struct Gf2Poly {
  // The vector may carry zero words at its top, and the zero polynomial is either empty or all
  // zeros, so the length of a polynomial must be taken from degree() and not from w.size().
  std::vector<uint64_t> w;

  // Scans down from the last word to the first nonzero one and adds the place of its top bit: for
  // w = {0, 1} that is 64 + 63 - 63 = 64. The zero test also keeps __builtin_clzll from a zero
  // argument, for which it is undefined. The zero polynomial gives -1.
  int degree() const {
    for (size_t i = w.size(); i-- > 0;)
      if (w[i]) return static_cast<int>(i * 64 + 63 - __builtin_clzll(w[i]));
    return -1;
  }
  // A coefficient past the stored words reads as 0, so polynomials of different lengths can be
  // compared bit by bit.
  bool bit(size_t i) const { return i / 64 < w.size() && (w[i / 64] >> (i % 64) & 1); }
  // Adds x^i, which in GF(2) also removes it if it was there; the vector grows with zero words
  // when i lies beyond it.
  void flip(size_t i) {
    if (i / 64 >= w.size()) w.resize(i / 64 + 1, 0);
    w[i / 64] ^= uint64_t{1} << (i % 64);
  }
};

// XOR of b shifted up by every set bit of a.
Gf2Poly mul(const Gf2Poly& a, const Gf2Poly& b) {
  Gf2Poly r;
  const int da = a.degree(), db = b.degree();
  if (da < 0 || db < 0) return r;
  // One word more than the product's degree needs, because the carry below may write at word + j +
  // 1, which reaches (da + db) / 64 + 1.
  r.w.assign(static_cast<size_t>(da + db) / 64 + 2, 0);
  const size_t nb = static_cast<size_t>(db) / 64 + 1;
  for (int i = 0; i <= da; ++i) {
    if (!a.bit(static_cast<size_t>(i))) continue;
    const size_t word = static_cast<size_t>(i) / 64, shift = static_cast<size_t>(i) % 64;
    for (size_t j = 0; j < nb; ++j) {
      r.w[word + j] ^= b.w[j] << shift;
      // A shift of zero has no carry, and without this test it would shift a 64-bit word by 64,
      // which is undefined.
      if (shift) r.w[word + j + 1] ^= b.w[j] >> (64 - shift);
    }
  }
  return r;
}

// a mod g by long division: subtract g shifted under the top term until the
// degree falls below that of g.
Gf2Poly mod(Gf2Poly a, const Gf2Poly& g) {
  // g must not be zero: a degree of -1 would turn into a huge word count in the next line.
  const int dg = g.degree();
  const size_t ng = static_cast<size_t>(dg) / 64 + 1;
  // Each round cancels the top term of a, so the degree strictly falls and the loop ends; a zero
  // remainder shows up as degree -1.
  for (int d = a.degree(); d >= dg; d = a.degree()) {
    const size_t shift = static_cast<size_t>(d - dg);
    const size_t word = shift / 64, bits = shift % 64;
    for (size_t j = 0; j < ng; ++j) {
      a.w[word + j] ^= g.w[j] << bits;
      // The carry out of the last word may be dropped, since the shifted g has its top term at d,
      // inside a, and the bits beyond are zero.
      if (bits && word + j + 1 < a.w.size()) a.w[word + j + 1] ^= g.w[j] >> (64 - bits);
    }
  }
  return a;
}

// x^e mod g by square-and-multiply.
Gf2Poly x_pow_mod(uint64_t e, const Gf2Poly& g) {
  Gf2Poly result, base;
  result.flip(0);
  base.flip(1);
  // Matters when g has degree 1 or less; for larger g, x is already reduced. Squaring after each
  // reduction keeps the operands of mul below the degree of g, however large e is.
  base = mod(base, g);
  for (; e != 0; e >>= 1) {
    if (e & 1) result = mod(mul(result, base), g);
    base = mod(mul(base, base), g);
  }
  return result;
}

// Indexed by m - 7 for m = 7 to 22. Bit i is the coefficient of x^i, the top bit being x^m: 0xef
// has bit 7 as its highest.
const uint32_t kPrim[16] = {0xef,    0x12b,   0x3e3,   0x74d,    0xe27,    0x1745,
                            0x294b,  0x4627,  0xb3d7,  0x15fbd,  0x311ad,  0x4f0cf,
                            0xa4dd5, 0x170a57, 0x3d4fd9, 0x45df9d};

// g(x) of (m, t) from the definition: the product over GF(2) of the distinct
// minimal polynomials of alpha^1 .. alpha^2t, each minimal polynomial being
// the product of (x - beta) over the cyclotomic coset of its root.
Gf2Poly generator_by_rule(int m, int t) {
  const uint32_t n = (1u << m) - 1, prim = kPrim[m - 7];
  // The tables depend on m alone, so codes of the same field that follow one another share them.
  // The statics make the function unfit for concurrent calls.
  static int built_m = 0;  // the power tables of the last m, kept across calls
  static std::vector<uint32_t> pow, lg;
  if (built_m != m) {
    pow.assign(n, 0);
    lg.assign(n + 1, 0);
    uint32_t x = 1;
    for (uint32_t i = 0; i < n; ++i) {
      pow[i] = x;
      lg[x] = i;
      x <<= 1;
      // Replaces x^m by the lower terms of the primitive polynomial. For m = 7, 0x40 doubles to
      // 0x80, and 0x80 ^ 0xef = 0x6f is alpha^7.
      if (x >> m) x ^= prim;
    }
    built_m = m;
  }
  auto fmul = [&](uint32_t a, uint32_t b) -> uint32_t {
    // Zero has no logarithm; lg[0] is merely the fill value 0 and would make zero behave like 1.
    if (a == 0 || b == 0) return 0;
    return pow[(uint64_t{lg[a]} + lg[b]) % n];
  };
  Gf2Poly g;
  g.flip(0);
  std::set<uint32_t> seen;
  for (int i = 1; i <= 2 * t; ++i) {
    // Exponents in one coset share a minimal polynomial, so it enters the product once: i = 2 is
    // skipped because the coset of 1 already holds it.
    if (seen.count(static_cast<uint32_t>(i))) continue;
    std::vector<uint32_t> coset;
    for (uint64_t e = static_cast<uint64_t>(i);;) {
      coset.push_back(static_cast<uint32_t>(e));
      seen.insert(static_cast<uint32_t>(e));
      // Doubling is a permutation modulo the odd n, so e comes back to i as long as i is below n.
      // For m = 7 the coset of 1 is 1, 2, 4, 8, 16, 32, 64, which gives a factor of degree 7.
      e = e * 2 % n;
      if (e == static_cast<uint64_t>(i)) break;
    }
    std::vector<uint32_t> c{1};  // coefficients in GF(2^m), index = power
    for (uint32_t e : coset) {
      std::vector<uint32_t> next(c.size() + 1, 0);
      for (size_t j = 0; j < c.size(); ++j) {
        // Multiplies c by (x + beta), minus and plus being the same here: the shifted copy is the
        // x part, the product with pow[e] the constant part.
        next[j + 1] ^= c[j];
        next[j] ^= fmul(c[j], pow[e]);
      }
      c = next;
    }
    Gf2Poly minimal;
    for (size_t j = 0; j < c.size(); ++j) {
      // The roots of a full coset are closed under squaring, so the coefficients must come out as
      // 0 or 1. Anything else means a broken field table or coset.
      EXPECT_LE(c[j], 1u) << "minimal polynomial not binary, m=" << m << " i=" << i;
      if (c[j]) minimal.flip(j);
    }
    g = mul(g, minimal);
  }
  return g;
}

// Unpacks the stored bytes with the lowest coefficient in the lowest bit of the first byte. It
// reads the whole of gen_len, so that a stray bit above the top term raises the degree and is
// noticed.
Gf2Poly generator_from_table(const BchPoly& p) {
  Gf2Poly g;
  for (unsigned i = 0; i < p.gen_len * 8u; ++i)
    if (bch_generator_table[p.gen_offset + i / 8] >> (i % 8) & 1) g.flip(i);
  return g;
}

// The codeword polynomial: data bits then the r parity bits, first bit highest.
Gf2Poly codeword_poly(const uint8_t* cw, uint64_t s, int r) {
  // Counts r and not the whole parity bytes, so padding bits stay out of the polynomial. Bit 0 of
  // the word becomes x^(nbits - 1), the last parity bit x^0.
  const uint64_t nbits = 8 * s + static_cast<uint64_t>(r);
  Gf2Poly c;
  for (uint64_t q = 0; q < nbits; ++q)
    if (cw[q / 8] >> (7 - q % 8) & 1) c.flip(nbits - 1 - q);
  return c;
}

// The seeds of the generators passed in are fixed, so a failing case comes back with the same
// data.
Bytes random_bytes(std::mt19937_64& rng, size_t len) {
  Bytes b(len);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The id must be a registered one. The check is an EXPECT because a gtest ASSERT needs a function
// returning void.
Bytes encode(const Bytes& data, uint16_t id) {
  const BchPoly* p = bch_poly_by_id(id);
  Bytes out(data.size() + bch_parity_bytes(p));
  EXPECT_EQ(bch_encode_codeword(data.data(), data.size(), p, out.data()), 0);
  return out;
}

}  // namespace

// Compares the stored bits with the rule coefficient by coefficient, folding them into one flag so
// that a bad generator gives one message and not one per bit.
TEST(BchEncoder, GeneratorTableEqualsTheRuleForEveryCode) {
  for (const BchPoly& p : PolyRegistry) {
    const Gf2Poly rule = generator_by_rule(p.m, p.t);
    const Gf2Poly stored = generator_from_table(p);
    ASSERT_EQ(rule.degree(), p.m * p.t) << "id " << p.id;
    EXPECT_EQ(stored.degree(), p.m * p.t) << "id " << p.id;  // no bits above x^(m t)
    bool same = true;
    for (int i = 0; i <= p.m * p.t; ++i) same = same && rule.bit(i) == stored.bit(i);
    EXPECT_TRUE(same) << "generator of id " << p.id << " differs from the rule";
    const Gf2Poly r = x_pow_mod(p.n, stored);  // g divides x^n - 1: x^n = 1 mod g
    EXPECT_EQ(r.degree(), 0) << "id " << p.id;
  }
  // The byte comparison below adds nothing once a generator is known to be wrong, so it runs after
  // a clean pass.
  if (HasFailure()) return;
  // The packed forms given as examples.
  const uint8_t head[] = {0xef, 0xed, 0x68, 0x2b, 0x01, 0xe3, 0xcb, 0x01};
  EXPECT_EQ(std::memcmp(bch_generator_table, head, sizeof head), 0);
}

TEST(BchEncoder, EncoderStateOfTheSmallestCode) {
  BchEncoder* e = bch_encoder_new(bch_poly_by_id(0x0001));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->parity_bits, 7);
  EXPECT_EQ(e->parity_bytes, 1);
  // The generator 0xef without its top term x^7 leaves the seven bits 1101111. Stored highest
  // first and aligned to the left of the byte, they read 11011110 = 0xde.
  EXPECT_EQ(e->gen_bits[0], 0xde);
  for (int i = 1; i < 96; ++i) EXPECT_EQ(e->gen_bits[i], 0) << i;
  EXPECT_EQ(e->table[0], 0x00);
  // Entry b is the parity of the single byte b. Byte 1 gives x^7 mod g, the 0xde above; byte 0x80
  // gives x^14 mod g = 0x3d, which aligned left is 0x7a.
  EXPECT_EQ(e->table[1], 0xde);
  EXPECT_EQ(e->table[0x80], 0x7a);
  bch_encoder_free(e);
  bch_encoder_free(nullptr);
}

// Fixed answers for both encoders. They catch a mistake that the table and the bitwise method
// share, which comparing one with the other would miss.
TEST(BchEncoder, WorkedCodewords) {
  struct Case {
    uint16_t id;
    Bytes data, codeword;
  };
  const Bytes abc = {0x61, 0x62, 0x63};
  const Case cases[] = {
      {0x0001, abc, {0x61, 0x62, 0x63, 0x46}},
      {0x0004, abc, {0x61, 0x62, 0x63, 0x9e, 0xdf}},
      {0x0005, abc, {0x61, 0x62, 0x63, 0xe7, 0x00}},
      {0x000b, abc,
       {0x61, 0x62, 0x63, 0x8f, 0x0b, 0x7a, 0xb1, 0x8c, 0x78, 0xa1, 0x6f, 0x1f, 0xc5}},
      {0x0005, {0x61}, {0x61, 0x6a, 0x80}},
      {0x0001, {}, {0x00}},
      {0x0052, Bytes(117, 0), Bytes(117 + 88, 0)},  // zero data, zero parity
  };
  // Empty data is a valid input: the codeword is then the parity alone, here one zero byte for id
  // 1.
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.data, c.id), c.codeword) << "id " << c.id;
    const BchPoly* p = bch_poly_by_id(c.id);
    Bytes parity(bch_parity_bytes(p));
    ASSERT_EQ(bch_parity_bitwise(c.data.data(), c.data.size(), p, parity.data()), 0);
    EXPECT_EQ(parity, Bytes(c.codeword.begin() + c.data.size(), c.codeword.end()));
  }
}

TEST(BchEncoder, WorkedBlobs) {
  Bytes data(16);
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(i);
  // With this code a chunk holds 15 data bytes, so 16 bytes split into 15 + 1. Parity 0xee follows
  // byte 0x0e, parity 0x2e follows 0x0f, and 16 + 2 parity bytes make 18.
  const BchPoly* p1 = bch_poly_by_id(0x0001);
  Bytes out(18, 0xaa);
  ASSERT_EQ(bch_encode_blob(data.data(), 16, p1, out.data()), 18u);
  const Bytes want = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                      0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xee, 0x0f, 0x2e};
  EXPECT_EQ(out, want);

  // An empty blob still takes one chunk of parity, and a null input is accepted with length 0. The
  // 0xff fill shows that the zeros were really written.
  Bytes empty1(1, 0xff);
  EXPECT_EQ(bch_encode_blob(nullptr, 0, p1, empty1.data()), 1u);
  EXPECT_EQ(empty1, Bytes(1, 0));
  Bytes empty52(88, 0xff);
  EXPECT_EQ(bch_encode_blob(nullptr, 0, bch_poly_by_id(0x0052), empty52.data()), 88u);
  EXPECT_EQ(empty52, Bytes(88, 0));
}

// For every code: the table parity equals the bitwise parity, the padding
// bits are zero, and g(x) divides the codeword polynomial.  Lengths 0, 1, a
// random one and (for the smaller fields) k itself.
TEST(BchEncoder, EveryCodeTableEqualsBitwiseAndDivides) {
  std::mt19937_64 rng(0x6b6573746f);
  for (const BchPoly& p : PolyRegistry) {
    const uint64_t k = bch_data_bytes(&p);
    const int r = p.parity_bits;
    const uint32_t pb = bch_parity_bytes(&p);
    const Gf2Poly g = generator_from_table(p);
    // The third length lies between 1 and the smaller of k and 200, which keeps the slow
    // polynomial division short in the large fields.
    std::vector<uint64_t> lengths = {0, 1, 1 + rng() % (k < 200 ? k : 200)};
    if (p.m <= 11) lengths.push_back(k);
    for (uint64_t s : lengths) {
      const Bytes data = random_bytes(rng, s);
      const Bytes cw = encode(data, p.id);
      ASSERT_EQ(cw.size(), s + pb);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), cw.begin()));
      Bytes parity(pb);
      ASSERT_EQ(bch_parity_bitwise(data.data(), s, &p, parity.data()), 0);
      EXPECT_TRUE(std::equal(parity.begin(), parity.end(), cw.begin() + s))
          << "id " << p.id << " s " << s;
      if (r % 8) {
        // The parity is aligned left, so with r = 7 the mask is (1 << 1) - 1 = 1 and the lowest
        // bit must be clear. The last byte exists even for s = 0.
        EXPECT_EQ(cw.back() & ((1u << (8 - r % 8)) - 1), 0u) << "padding, id " << p.id;
      }
      // Degree -1 is the zero polynomial, that is, no remainder.
      EXPECT_EQ(mod(codeword_poly(cw.data(), s, r), g).degree(), -1)
          << "g does not divide the codeword, id " << p.id << " s " << s;
    }
  }
}

// A blob is its chunks of k bytes, each stored as its own codeword, back to
// back; sizes around the chunk boundaries.
TEST(BchEncoder, BlobLayoutIsConcatenatedCodewords) {
  std::mt19937_64 rng(7);
  for (uint16_t id : {0x0001, 0x0002, 0x0005, 0x000b}) {
    const BchPoly* p = bch_poly_by_id(id);
    const uint64_t k = bch_data_bytes(p);
    const uint64_t pb = bch_parity_bytes(p);
    // For k = 15 these are 1, 14, 15, 16, 30 and 50 bytes; the last splits into 15 + 15 + 15 + 5.
    // Exact multiples must not add an empty chunk.
    for (uint64_t L : {uint64_t{1}, k - 1, k, k + 1, 2 * k, 3 * k + 5}) {
      const Bytes data = random_bytes(rng, L);
      const uint64_t size = bch_encoded_size(L, p);
      // The spare byte is a guard that must keep its value.
      Bytes out(size + 1, 0x5a);
      ASSERT_EQ(bch_encode_blob(data.data(), L, p, out.data()), size) << id << " " << L;
      EXPECT_EQ(out[size], 0x5a) << "wrote past the encoded size";
      uint64_t pos = 0;
      for (uint64_t done = 0; done < L;) {
        const uint64_t s = std::min(k, L - done);
        const Bytes chunk(data.begin() + done, data.begin() + done + s);
        const Bytes cw = encode(chunk, id);
        EXPECT_TRUE(std::equal(cw.begin(), cw.end(), out.begin() + pos)) << id << " at " << pos;
        pos += s + pb;
        done += s;
      }
      EXPECT_EQ(pos, size);
    }
  }
}

// The mode is shared by the whole process, so the test checks that it starts at AUTO and puts that
// back at the end.
TEST(BchEncoder, AcceleratorModeAndOffers) {
  ASSERT_EQ(bch_accel_get_mode(), BCH_ACCEL_AUTO);
  EXPECT_EQ(bch_accel_available(), 0);
  // A refused mode must leave the current one in force.
  EXPECT_EQ(bch_accel_set_mode(3), -1);
  EXPECT_EQ(bch_accel_get_mode(), BCH_ACCEL_AUTO);

  struct Offer {
    uint64_t bytes;
    unsigned t;
    bool blob, batch;
  };
  // Rows sit at a size limit and one byte below it. A batch at t = 1 is taken from 0x800000 bytes,
  // at t = 16 from 0x400000 and at t = 32 from 0x200000; a blob at t = 32 needs 0x400000. At t = 0
  // nothing is offered.
  const Offer offers[] = {
      {0x1000000 - 1, 8, false, true},  {0x1000000, 8, true, true},   {0x1000000, 15, true, true},
      {0x800000 - 1, 1, false, false},  {0x800000, 1, false, true},   {0x800000 - 1, 16, false, true},
      {0x800000, 31, true, true},       {0x400000 - 1, 16, false, false}, {0x400000, 16, false, true},
      {0x400000 - 1, 32, false, true},  {0x400000, 32, true, true},   {0x200000 - 1, 32, false, false},
      {0x200000, 32, false, true},      {0x200000, 0, false, false},
  };
  for (const Offer& o : offers) {
    EXPECT_EQ(bch_accel_offer_blob(o.bytes, o.t), o.blob) << std::hex << o.bytes << " t " << o.t;
    EXPECT_EQ(bch_accel_offer_batch(o.bytes, o.t), o.batch) << std::hex << o.bytes << " t " << o.t;
  }
  // NEVER and ALWAYS override the size limits in both directions, down to a batch of zero bytes
  // with t = 0.
  ASSERT_EQ(bch_accel_set_mode(BCH_ACCEL_NEVER), 0);
  EXPECT_FALSE(bch_accel_offer_blob(UINT64_MAX, 32));
  EXPECT_FALSE(bch_accel_offer_batch(UINT64_MAX, 32));
  ASSERT_EQ(bch_accel_set_mode(BCH_ACCEL_ALWAYS), 0);
  EXPECT_TRUE(bch_accel_offer_blob(1, 1));
  EXPECT_TRUE(bch_accel_offer_batch(0, 0));

  // With the default hooks every mode encodes in software, byte for byte alike.
  std::mt19937_64 rng(11);
  const BchPoly* p = bch_poly_by_id(0x000b);
  const Bytes data = random_bytes(rng, 1000);
  std::vector<Bytes> outs;
  for (int mode : {BCH_ACCEL_AUTO, BCH_ACCEL_ALWAYS, BCH_ACCEL_NEVER}) {
    ASSERT_EQ(bch_accel_set_mode(mode), 0);
    Bytes out(bch_encoded_size(data.size(), p));
    EXPECT_EQ(bch_encode_blob(data.data(), data.size(), p, out.data()), out.size());
    outs.push_back(out);
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0], outs[2]);
  ASSERT_EQ(bch_accel_set_mode(BCH_ACCEL_AUTO), 0);
}

TEST(BchEncoder, Batch) {
  // A null array is refused even with a count of 0, whereas a real array with count 0 is a valid
  // empty batch.
  EXPECT_EQ(bch_encode_batch(nullptr, 0), -1);
  BchBatchItem none[1] = {};
  EXPECT_EQ(bch_encode_batch(none, -1), -1);
  EXPECT_EQ(bch_encode_batch(none, 0), 0);

  std::mt19937_64 rng(3);
  const BchPoly* p = bch_poly_by_id(0x0004);
  const Bytes a = random_bytes(rng, 300), b = random_bytes(rng, 40);
  const uint64_t size_a = bch_encoded_size(a.size(), p), size_b = bch_encoded_size(b.size(), p);
  Bytes out_a(size_a), out_b(size_b), out_short(size_b - 1), out_empty(8, 0xff), out_x(size_b);
  BchBatchItem items[6] = {};
  // The 99s stand in the three result fields and must be overwritten by the call.
  items[0] = {a.data(), a.size(), 0, p, out_a.data(), size_a, 99, 99, 99};
  items[1] = {b.data(), b.size(), 0, p, out_short.data(), size_b - 1, 0, 0, 0};  // one byte short
  items[2] = {nullptr, 0, 0, p, out_empty.data(), out_empty.size(), 0, 0, 0};  // empty, null in
  items[3] = {b.data(), b.size(), 0, nullptr, out_x.data(), size_b, 0, 0, 0};  // no poly
  items[4] = {nullptr, 5, 0, p, out_x.data(), size_b, 0, 0, 0};                // null in, data
  items[5] = {b.data(), b.size(), 0, p, out_b.data(), size_b, 0, 0, 0};
  // Three of the six items fail, yet the call returns 1 and the failures are read from each
  // status. The good item at the end shows that earlier failures do not stop the batch.
  EXPECT_EQ(bch_encode_batch(items, 6), 1);
  const int32_t status[6] = {0, -1, 0, -1, -1, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(items[i].status, status[i]) << i;
    EXPECT_EQ(items[i].corrected, 0) << i;
  }
  EXPECT_EQ(items[0].out_len, size_a);
  // A failed item reports no output length.
  EXPECT_EQ(items[1].out_len, 0u);
  EXPECT_EQ(items[2].out_len, bch_parity_bytes(p));
  EXPECT_EQ(items[5].out_len, size_b);
  Bytes want_a(size_a), want_b(size_b);
  bch_encode_blob(a.data(), a.size(), p, want_a.data());
  bch_encode_blob(b.data(), b.size(), p, want_b.data());
  EXPECT_EQ(out_a, want_a);
  EXPECT_EQ(out_b, want_b);
  const uint32_t pb = bch_parity_bytes(p);
  EXPECT_EQ(Bytes(out_empty.begin(), out_empty.begin() + pb), Bytes(pb, 0));
  // The empty item has more room than it needs; the bytes after its parity must stay as they were.
  EXPECT_EQ(out_empty[pb], 0xff);
}
