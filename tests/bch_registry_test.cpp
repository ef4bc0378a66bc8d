// The registry rows, lookups, level table, polynomial choice and size
// arithmetic, as tables over the telling rows and the boundaries.
#include <gtest/gtest.h>

#include <cstdint>

#include "bch/registry.h"

namespace {

uint16_t id_of(const BchPoly* p) { return p ? p->id : 0; }

}  // namespace

// Every row follows from the grid of (m, t): ids in order of ascending m,
// then ascending t, with the field values derived from m and t.
TEST(BchRegistry, RowsFollowTheGrid) {
  const unsigned columns[6] = {1, 2, 4, 8, 16, 32};
  const int max_column[16] = {1, 1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  unsigned id = 1, offset = 0;
  for (int m = 7; m <= 22; ++m)
    for (int c = 0; c <= max_column[m - 7]; ++c, ++id) {
      const BchPoly& p = PolyRegistry[id - 1];
      const unsigned t = columns[c];
      EXPECT_EQ(p.id, id);
      EXPECT_EQ(p.m, m);
      EXPECT_EQ(p.t, t);
      EXPECT_EQ(p.parity_bits, m * t);
      EXPECT_EQ(p.n, (1u << m) - 1);
      EXPECT_EQ(p.gen_len, m * t / 8 + 1);
      EXPECT_EQ(p.gen_offset, offset) << "id " << id;
      offset += p.gen_len;
    }
  EXPECT_EQ(id - 1, unsigned(BCH_POLY_COUNT));
  EXPECT_EQ(offset, unsigned(BCH_GENERATOR_TABLE_SIZE));
}

TEST(BchRegistry, TellingRows) {
  struct Row {
    uint16_t id;
    unsigned m, t, parity_bits, n, gen_len, gen_offset, k, pb;
  };
  const Row rows[] = {
      {0x0001, 7, 1, 7, 127, 1, 0, 15, 1},
      {0x0002, 7, 2, 14, 127, 2, 1, 14, 2},
      {0x000b, 10, 8, 80, 1023, 11, 29, 117, 10},
      {0x003a, 18, 32, 576, 262143, 73, 875, 32695, 72},
      {0x0050, 22, 8, 176, 4194303, 23, 1456, 524265, 22},
      {0x0052, 22, 32, 704, 4194303, 89, 1524, 524199, 88},
  };
  for (const Row& r : rows) {
    const BchPoly* p = bch_poly_by_id(r.id);
    ASSERT_NE(p, nullptr) << r.id;
    EXPECT_EQ(p->m, r.m);
    EXPECT_EQ(p->t, r.t);
    EXPECT_EQ(p->parity_bits, r.parity_bits);
    EXPECT_EQ(p->n, r.n);
    EXPECT_EQ(p->gen_len, r.gen_len);
    EXPECT_EQ(p->gen_offset, r.gen_offset) << r.id;
    EXPECT_EQ(bch_data_bytes(p), r.k) << r.id;
    EXPECT_EQ(bch_parity_bytes(p), r.pb) << r.id;
    EXPECT_EQ(bch_codeword_bytes(r.k, p), uint64_t(r.k) + r.pb);
  }
  EXPECT_EQ(bch_poly_by_id(0x0000), nullptr);
  EXPECT_EQ(bch_poly_by_id(0x0053), nullptr);
  EXPECT_EQ(bch_poly_by_id(0x0152), nullptr);  // the whole 16 bits count
  EXPECT_EQ(bch_poly_by_id(0xffff), nullptr);
}

TEST(BchRegistry, LevelTable) {
  const int expected[9] = {0, 1, 2, 4, 8, 16, 32, 32, -1};
  for (unsigned level = 0; level <= 8; ++level)
    EXPECT_EQ(bch_level_to_t(level), expected[level]) << level;
  EXPECT_EQ(bch_level_to_t(0xffffffffu), -1);
}

// The k boundary of every (m, t): k bytes still fit one codeword, k + 1 moves
// on to the next m of that t (or to null after m = 22).
TEST(BchRegistry, PickAtEveryBoundary) {
  for (const BchPoly& p : PolyRegistry) {
    const uint64_t k = bch_data_bytes(&p);
    const BchPoly* at_k = bch_pick_poly(k, p.t);
    ASSERT_NE(at_k, nullptr);
    // A smaller m may hold k bytes only if its own k is at least as large.
    EXPECT_LE(at_k->m, p.m);
    EXPECT_GE(bch_data_bytes(at_k), k);
    const BchPoly* above = bch_pick_poly(k + 1, p.t);
    if (above != nullptr) {
      EXPECT_GE(bch_data_bytes(above), k + 1);
      EXPECT_EQ(above->t, p.t);
    } else {
      EXPECT_EQ(p.m, 22) << "only the largest field runs out, id " << p.id;
    }
    EXPECT_EQ(at_k->t, p.t);
  }
}

TEST(BchRegistry, PickAndFallbackCases) {
  struct Case {
    uint64_t L;
    unsigned t;
    uint16_t id;  // 0 for null
  };
  const Case cases[] = {
      {0, 8, 0x000b},       {117, 8, 0x000b},     {118, 8, 0x000f},    {524265, 8, 0x0050},
      {524266, 8, 0},       {15, 1, 0x0001},      {16, 1, 0x0003},     {0, 1, 0x0001},
      {463, 32, 0x0016},    {464, 32, 0x001c},    {0, 32, 0x0016},     {524199, 32, 0x0052},
      {524200, 32, 0},      {524285, 1, 0x004d},  {524286, 1, 0},      {524282, 2, 0x004e},
      {524283, 2, 0},       {524276, 4, 0x004f},  {524277, 4, 0},      {524243, 16, 0x0051},
      {524244, 16, 0},      {5, 3, 0},            {5, 0, 0},           {5, 64, 0},
      {uint64_t(1) << 40, 8, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(id_of(bch_pick_poly(c.L, c.t)), c.id) << "L=" << c.L << " t=" << c.t;

  const uint16_t largest[6][2] = {{1, 0x004d}, {2, 0x004e}, {4, 0x004f},
                                  {8, 0x0050}, {16, 0x0051}, {32, 0x0052}};
  for (const auto& l : largest) EXPECT_EQ(id_of(bch_largest_poly(l[0])), l[1]);
  EXPECT_EQ(bch_largest_poly(3), nullptr);
  EXPECT_EQ(bch_largest_poly(0), nullptr);
}

TEST(BchRegistry, EncodedSizes) {
  struct Case {
    uint16_t id;
    uint64_t L, size;
  };
  const Case cases[] = {
      {0x0001, 0, 1},
      {0x0001, 1, 2},
      {0x0001, 15, 16},
      {0x0001, 16, 18},
      {0x0001, 31, 34},
      {0x0050, 0, 22},
      {0x0050, 524265, 524287},
      {0x0050, 524266, 524310},
      {0x0050, 1048576, 1048642},
      {0x0052, 0, 88},
      // 64-bit sizes: 2^40 bytes under 0x0001 take ceil(2^40 / 15) parity bytes.
      {0x0001, uint64_t(1) << 40, (uint64_t(1) << 40) + ((uint64_t(1) << 40) + 14) / 15},
      {0x0001, UINT64_MAX / 2, UINT64_MAX / 2 + (UINT64_MAX / 2 - 1) / 15 + 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bch_encoded_size(c.L, bch_poly_by_id(c.id)), c.size)
        << std::hex << c.id << " L=" << std::dec << c.L;
}
