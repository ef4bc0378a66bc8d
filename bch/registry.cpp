// The registry rows are derived at compile time from the (m, t) grid: ids are
// handed out in order of ascending m and, within one m, ascending t.
#include "bch/registry.h"

#include <array>

namespace {

struct GridRow {
  uint8_t m;
  uint8_t max_column;  // columns 0..max_column exist (t = 1,2,4,...)
};

// m = 7 and 8 have t = 1, 2; m = 9 adds 4; m = 10 adds 8; m = 11 adds 16;
// m >= 12 has all six columns.
constexpr GridRow kGrid[] = {
    {7, 1},  {8, 1},  {9, 2},  {10, 3}, {11, 4}, {12, 5}, {13, 5}, {14, 5},
    {15, 5}, {16, 5}, {17, 5}, {18, 5}, {19, 5}, {20, 5}, {21, 5}, {22, 5},
};

constexpr uint8_t kColumnT[6] = {1, 2, 4, 8, 16, 32};
constexpr int kLevelT[8] = {0, 1, 2, 4, 8, 16, 32, 32};

constexpr std::array<BchPoly, BCH_POLY_COUNT> build_registry() {
  std::array<BchPoly, BCH_POLY_COUNT> rows{};
  int index = 0;
  unsigned offset = 0;
  for (const GridRow& row : kGrid) {
    for (int col = 0; col <= row.max_column; ++col) {
      BchPoly& p = rows[index];
      p.id = static_cast<uint16_t>(index + 1);
      p.m = row.m;
      p.t = kColumnT[col];
      p.parity_bits = static_cast<uint16_t>(row.m * p.t);
      p.n = (1u << row.m) - 1u;
      p.gen_len = static_cast<uint16_t>(p.parity_bits / 8 + 1);
      p.gen_offset = static_cast<uint16_t>(offset);
      offset += p.gen_len;
      ++index;
    }
  }
  return rows;
}

constexpr std::array<BchPoly, BCH_POLY_COUNT> kCheck = build_registry();
static_assert(kCheck[BCH_POLY_COUNT - 1].id == 0x0052);
static_assert(kCheck[BCH_POLY_COUNT - 1].gen_offset == 1524);
static_assert(kCheck[BCH_POLY_COUNT - 1].gen_offset + kCheck[BCH_POLY_COUNT - 1].gen_len ==
              BCH_GENERATOR_TABLE_SIZE);

int column_of(unsigned t) {
  for (int c = 0; c < 6; ++c)
    if (kColumnT[c] == t) return c;
  return -1;
}

}  // namespace

const std::array<BchPoly, BCH_POLY_COUNT> PolyRegistry = build_registry();

const BchPoly* bch_poly_by_id(uint16_t id) {
  for (const BchPoly& p : PolyRegistry)
    if (p.id == id) return &p;
  return nullptr;
}

int bch_level_to_t(unsigned level) { return level <= 7 ? kLevelT[level] : -1; }

const BchPoly* bch_pick_poly(uint64_t L, unsigned t) {
  if (t < 1 || t > 32) return nullptr;
  const int col = column_of(t);
  if (col < 0) return nullptr;
  for (const BchPoly& p : PolyRegistry) {
    // Rows are in ascending m, so the first fitting record of this t is the
    // smallest field that holds the blob in one codeword.
    if (p.t != t) continue;
    // n >= 8L + m*t is the same test as k >= L; written this way it cannot
    // wrap for a length near 2^64.
    if (L <= bch_data_bytes(&p)) return &p;
  }
  return nullptr;
}

const BchPoly* bch_largest_poly(unsigned t) {
  const BchPoly* best = nullptr;
  for (const BchPoly& p : PolyRegistry)
    if (p.t == t && (best == nullptr || p.m > best->m)) best = &p;
  return best;
}

uint32_t bch_parity_bytes(const BchPoly* poly) { return (poly->parity_bits + 7u) / 8u; }

uint32_t bch_data_bytes(const BchPoly* poly) {
  return static_cast<uint32_t>(poly->n - poly->parity_bits) / 8u;
}

uint64_t bch_encoded_size(uint64_t L, const BchPoly* poly) {
  const uint64_t p = bch_parity_bytes(poly);
  if (L == 0) return p;
  const uint64_t k = bch_data_bytes(poly);
  const uint64_t chunks = (L - 1) / k + 1;  // ceil(L / k) without overflow
  // A size beyond 2^64 - 1 saturates there instead of wrapping, so that a
  // hostile length can never come out equal to a small stored size.
  const uint64_t parity = chunks * p;  // p < k for every code, so at most L + p: no wrap
  return parity > UINT64_MAX - L ? UINT64_MAX : L + parity;
}

uint64_t bch_codeword_bytes(uint64_t chunk_len, const BchPoly* poly) {
  const uint64_t p = bch_parity_bytes(poly);
  return chunk_len > UINT64_MAX - p ? UINT64_MAX : chunk_len + p;
}
