// Field arithmetic: the primitive polynomials, the power tables, products by
// both methods, bit-string evaluation and the one-field cache.
#include <gtest/gtest.h>

#include <cstdint>

#include "bch/gf.h"

namespace {

// Plain shift-and-add reference, written here from the definition of the field.
uint32_t ref_mul(uint32_t a, uint32_t b, uint32_t prim, int m) {
  uint32_t r = 0;
  for (int i = 0; i < m; ++i)
    if (b >> i & 1) {
      uint32_t x = a;
      for (int j = 0; j < i; ++j) {
        x <<= 1;
        if (x >> m & 1) x ^= prim;
      }
      r ^= x;
    }
  return r;
}

}  // namespace

TEST(BchGf, PrimitivePolynomialsOfEveryDegree) {
  const uint32_t expected[16] = {0xef,    0x12b,   0x3e3,   0x74d,    0xe27,    0x1745,
                                 0x294b,  0x4627,  0xb3d7,  0x15fbd,  0x311ad,  0x4f0cf,
                                 0xa4dd5, 0x170a57, 0x3d4fd9, 0x45df9d};
  for (int m = 7; m <= 22; ++m) EXPECT_EQ(gf_primitive_poly(m), expected[m - 7]) << m;
  EXPECT_EQ(gf_primitive_poly(6), 0u);
  EXPECT_EQ(gf_primitive_poly(23), 0u);
}

// alpha has order exactly 2^m - 1: the power table visits every nonzero
// element once, and the logarithms invert it.
TEST(BchGf, AlphaIsPrimitiveForEveryDegree) {
  for (int m = 7; m <= 22; ++m) {
    const GaloisField* f = gf_field_get(m);
    ASSERT_NE(f, nullptr) << m;
    ASSERT_EQ(f->m, m);
    ASSERT_EQ(f->n, (1u << m) - 1);
    EXPECT_EQ(f->bitserial, m > 16);
    EXPECT_EQ(f->exp[f->n], 1u);
    EXPECT_EQ(f->log[0], 0u);
    bool ok = true;
    for (uint32_t i = 0; i < f->n && ok; ++i) {
      const uint32_t x = f->exp[i];
      ok = x != 0 && x <= f->n && f->log[x] == i && (i == 0 || x != 1);
    }
    EXPECT_TRUE(ok) << "alpha is not of order 2^m - 1 for m = " << m;
  }
}

TEST(BchGf, WorkedValues) {
  const GaloisField* f8 = gf_field_get(8);
  ASSERT_NE(f8, nullptr);
  EXPECT_EQ(f8->exp[8], 0x2bu);
  EXPECT_EQ(f8->log[0x2b], 8u);
  EXPECT_EQ(f8->exp[254], 0x95u);
  EXPECT_EQ(f8->exp[255], 1u);
  EXPECT_EQ(gf_mul(0x80, 0x02, f8), 0x2bu);
  EXPECT_EQ(gf_mul(0x53, 0xca, f8), 0xddu);

  const GaloisField* f7 = gf_field_get(7);
  ASSERT_NE(f7, nullptr);
  EXPECT_EQ(f7->exp[7], 0x6fu);
  EXPECT_EQ(gf_mul(0x53, 0x35, f7), 0x50u);

  const GaloisField* f17 = gf_field_get(17);
  ASSERT_NE(f17, nullptr);
  EXPECT_EQ(f17->exp[17], 0x111adu);
}

// The table method (m <= 16) and shift-and-add (m > 16) both equal the
// reference product; all pairs for small m, a sampled grid above.
TEST(BchGf, ProductsMatchReference) {
  for (int m = 7; m <= 22; ++m) {
    const GaloisField* f = gf_field_get(m);
    ASSERT_NE(f, nullptr);
    const uint32_t step_a = m <= 9 ? 1 : f->n / 251 + 1;
    const uint32_t step_b = m <= 9 ? 1 : f->n / 241 + 1;
    int bad = 0;
    for (uint32_t a = 0; a <= f->n; a += step_a)
      for (uint32_t b = 0; b <= f->n; b += step_b)
        if (gf_mul(a, b, f) != ref_mul(a, b, f->prim, m)) ++bad;
    EXPECT_EQ(bad, 0) << "m = " << m;
    const uint32_t a = f->n - 3;
    EXPECT_EQ(gf_mul(a, 0, f), 0u);
    EXPECT_EQ(gf_mul(0, a, f), 0u);
    EXPECT_EQ(gf_mul(1, a, f), a);
    EXPECT_EQ(gf_mul(f->n, f->n, f), ref_mul(f->n, f->n, f->prim, m));
  }
}

TEST(BchGf, EvalBits) {
  const uint32_t prim = gf_primitive_poly(10);
  const uint8_t one[] = {0x80};
  const uint8_t x_poly[] = {0x80};  // bits 1, 0
  const uint8_t mixed[] = {0xb5, 0x40};
  for (uint32_t x : {0u, 1u, 2u, 0x155u, 0x3ffu}) {
    EXPECT_EQ(gf_eval_bits(mixed, 0, x, prim, 10), 0u);
    EXPECT_EQ(gf_eval_bits(one, 1, x, prim, 10), 1u);
    EXPECT_EQ(gf_eval_bits(x_poly, 2, x, prim, 10), x);
  }
  // At x = 0 only the last bit counts.
  EXPECT_EQ(gf_eval_bits(mixed, 8, 0, prim, 10), 1u);
  EXPECT_EQ(gf_eval_bits(mixed, 9, 0, prim, 10), 0u);
  EXPECT_EQ(gf_eval_bits(mixed, 10, 0, prim, 10), 1u);
  // 10 bits 1011010101 at x: x^9 + x^7 + x^6 + x^4 + x^2 + 1, by Horner in the reference.
  const uint32_t x = 0x2c7;
  uint32_t want = 0;
  for (int e : {9, 7, 6, 4, 2, 0}) {
    uint32_t p = 1;
    for (int i = 0; i < e; ++i) p = ref_mul(p, x, prim, 10);
    want ^= p;
  }
  EXPECT_EQ(gf_eval_bits(mixed, 10, x, prim, 10), want);
}

// Each field is built once and kept: a second request for the same m hands
// back the very tables (a mark written into them survives), also after a
// request for another m, whose field lives at its own address.
TEST(BchGf, FieldsAreBuiltOnceAndKept) {
  GaloisField* f = gf_field_get(13);
  ASSERT_NE(f, nullptr);
  const uint32_t saved = f->exp[5];
  f->exp[5] = 0xdead;
  GaloisField* again = gf_field_get(13);
  ASSERT_EQ(again, f);

  GaloisField* f22 = gf_field_get(22);
  ASSERT_NE(f22, nullptr);
  EXPECT_NE(f22, f);
  EXPECT_EQ(f22->m, 22);
  EXPECT_EQ(f22->prim, 0x45df9du);

  GaloisField* back = gf_field_get(13);
  ASSERT_EQ(back, f);
  EXPECT_EQ(back->exp[5], 0xdeadu);
  back->exp[5] = saved;
  EXPECT_EQ(back->m, 13);
  EXPECT_EQ(gf_field_get(99), nullptr);
}
