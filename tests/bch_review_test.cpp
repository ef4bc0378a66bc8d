// Sizes at the edge of 64-bit arithmetic: a size rule that wraps around must
// never let a hostile length pass as a small, plausible one.
#include <gtest/gtest.h>

#include <cstdint>

#include "bch/registry.h"

namespace {

using u128 = unsigned __int128;

// L + ceil(L / k) * parity bytes without any wrap, capped at 2^64 - 1.
uint64_t exact_encoded_size(uint64_t L, const BchPoly* p) {
  const u128 pb = (p->parity_bits + 7u) / 8u;
  if (L == 0) return uint64_t(pb);
  const u128 k = (p->n - p->parity_bits) / 8u;
  const u128 size = u128(L) + (u128(L) + k - 1) / k * pb;
  return size > UINT64_MAX ? UINT64_MAX : uint64_t(size);
}

TEST(BchReviewSizes, EncodedSizeOfHugeBlobsDoesNotWrap) {
  // 15 * (2^60 + 1) bytes under 0x0001 need 16 * (2^60 + 1) = 2^64 + 16
  // stored bytes; wrapped, that would be the 16 bytes of one small codeword.
  const uint64_t collide = 15 * ((uint64_t(1) << 60) + 1);
  ASSERT_EQ(bch_encoded_size(15, bch_poly_by_id(0x0001)), 16u);
  EXPECT_NE(bch_encoded_size(collide, bch_poly_by_id(0x0001)), 16u);

  for (uint16_t id : {0x0001, 0x0005, 0x000b, 0x0050, 0x0052}) {
    const BchPoly* p = bch_poly_by_id(id);
    const uint64_t k = bch_data_bytes(p);
    for (uint64_t L : {UINT64_MAX / 2, UINT64_MAX - UINT64_MAX / 16, UINT64_MAX - k, UINT64_MAX - 1,
                       UINT64_MAX, collide}) {
      const uint64_t got = bch_encoded_size(L, p);
      EXPECT_EQ(got, exact_encoded_size(L, p)) << std::hex << id << " L=" << L;
      EXPECT_GE(got, L) << std::hex << id << " L=" << L;
    }
    EXPECT_EQ(bch_codeword_bytes(UINT64_MAX, p), UINT64_MAX) << std::hex << id;
  }
}

}  // namespace
