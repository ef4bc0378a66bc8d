// Sizes at the edge of 64-bit arithmetic: a size rule that wraps around must
// never let a hostile length pass as a small, plausible one.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bch/candidates.h"
#include "bch/decoder.h"
#include "bch/list_decode.h"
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

// A data length so large that length + parity bytes wraps around to the
// size of a real, tiny buffer must be refused, not read past that buffer.
struct WrapCase {
  const BchPoly* p;
  uint64_t size, len;  // len + parity bytes == size modulo 2^64
};
std::vector<WrapCase> wrap_cases() {
  std::vector<WrapCase> cases;
  for (uint16_t id : {0x0001, 0x0004, 0x000b}) {
    const BchPoly* p = bch_poly_by_id(id);
    for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(3)})
      if (size < bch_parity_bytes(p)) cases.push_back({p, size, size - bch_parity_bytes(p)});
  }
  return cases;
}
uint8_t g_word[4] = {0x80, 0x40, 0x20, 0x10};  // not a codeword of these codes

TEST(BchReviewSizes, CandidatesRefuseAWrappingLength) {
  for (const WrapCase& c : wrap_cases()) {
    SCOPED_TRACE(testing::Message() << std::hex << c.p->id << " size " << c.size);
    uint64_t pos[BCH_MAX_LOCATED];
    EXPECT_EQ(bch_locate_errors(g_word, c.size, c.len, c.p, pos), -1);
    uint8_t out[BCH_MAX_CANDIDATES * 4];
    EXPECT_EQ(bch_codeword_candidates(g_word, c.size, c.len, c.p, out, 16), -1);
    EXPECT_EQ(bch_suspect_positions(g_word, c.size, c.len, c.p, pos, 8), 0);
  }
}

TEST(BchReviewSizes, ListDecodingRefusesAWrappingLength) {
  for (const WrapCase& c : wrap_cases()) {
    SCOPED_TRACE(testing::Message() << std::hex << c.p->id << " size " << c.size);
    uint32_t syn[64];
    EXPECT_EQ(bch_compute_syndromes(g_word, c.size, c.len, c.p, syn), -1);
    BchEncoder* enc = nullptr;
    GaloisField* field = nullptr;
    uint32_t* trial_syn = nullptr;
    EXPECT_EQ(bch_prepare_trials(g_word, c.size, c.len, c.p, &enc, &field, &trial_syn), -1);
    EXPECT_EQ(enc, nullptr);
    uint8_t out[16];
    EXPECT_EQ(bch_list_decode_single(g_word, c.size, c.len, c.p, out, 4, nullptr, 0, nullptr, -1.0), -1);
    EXPECT_EQ(bch_list_decode_pair(g_word, c.size, c.len, c.p, out, 4, nullptr, 0, nullptr, -1.0), -1);
  }
}

}  // namespace

TEST(BchReviewSizes, DecoderRefusesAWrappingLength) {
  for (const WrapCase& c : wrap_cases()) {
    SCOPED_TRACE(testing::Message() << std::hex << c.p->id << " size " << c.size);
    uint8_t out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    int32_t corrected = 7;
    EXPECT_EQ(bch_decode_codeword(g_word, c.size, c.len, c.p, out, &corrected), -1);
    EXPECT_EQ(out[0], 0xaa);
    BchEncoder* enc = bch_encoder_new(c.p);
    ASSERT_NE(enc, nullptr);
    uint32_t syn[64];
    EXPECT_EQ(bch_syndromes(g_word, c.size, c.len, c.p->m, c.p->t, c.p->parity_bits, enc,
                            gf_field_get(c.p->m), syn),
              -1);
    bch_encoder_free(enc);
  }
}
