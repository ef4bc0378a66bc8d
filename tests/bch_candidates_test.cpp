// Candidate repairs of codewords and blobs with more errors than t.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "bch/candidates.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/gf.h"
#include "bch/registry.h"
#include "support/damaged_words.h"

namespace {

const BchPoly* poly(uint16_t id) { return bch_poly_by_id(id); }

std::vector<Bytes> split(const Bytes& buf, int count, uint64_t len) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i)
    out.emplace_back(buf.begin() + i * len, buf.begin() + (i + 1) * len);
  return out;
}

std::vector<Bytes> codeword_candidates(const Bytes& word, uint64_t s, const BchPoly* p, int max,
                                       int* rc = nullptr) {
  Bytes out(BCH_MAX_CANDIDATES * std::max<uint64_t>(s, 1), 0xee);
  const int n = bch_codeword_candidates(word.data(), word.size(), s, p, out.data(), max);
  if (rc) *rc = n;
  return n > 0 ? split(out, n, s) : std::vector<Bytes>{};
}

std::vector<Bytes> blob_candidates(const Bytes& in, uint64_t L, const BchPoly* p, int max,
                                   int* rc = nullptr) {
  Bytes out(BCH_MAX_CANDIDATES * std::max<uint64_t>(L, 1), 0xee);
  const int n = bch_blob_candidates(in.data(), in.size(), L, p, out.data(), max);
  if (rc) *rc = n;
  return n > 0 ? split(out, n, L) : std::vector<Bytes>{};
}

bool contains(const std::vector<Bytes>& list, const Bytes& x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

bool all_distinct(const std::vector<Bytes>& list) {
  return std::set<Bytes>(list.begin(), list.end()).size() == list.size();
}

// Two errors in a t = 1 codeword of s data bytes, chosen so that the locator
// points right next to one of them: errors at a and b with
// alpha^(N-1-a) + alpha^(N-1-b) = alpha^(N-1-(a+1)), so the single located
// position is a + 1 and its left neighbour a is a true error.
struct NeighbourCase {
  uint64_t a = 0, b = 0, located = 0;
};
NeighbourCase neighbour_case(const BchPoly* p, uint64_t s, uint64_t start) {
  const GaloisField* f = gf_field_get(p->m);
  const uint64_t N = codeword_bits(p, s);
  for (uint64_t a = start; a + 1 < N; ++a) {
    const uint32_t xa = f->exp[(N - 1 - a) % f->n];
    const uint32_t xc = f->exp[(N - 1 - (a + 1)) % f->n];
    const uint64_t lb = f->log[xa ^ xc];  // alpha^(N-1-b)
    if (lb > N - 1) continue;             // b would lie in the shortened part
    const uint64_t b = N - 1 - lb;
    if (b != a && b != a + 1 && b + 1 != a && b != a + 2) return {a, b, a + 1};
  }
  ADD_FAILURE() << "no neighbour case";
  return {};
}

TEST(BchLocateErrors, CleanAndCorrectableWords) {
  std::mt19937_64 rng(11);
  for (uint16_t id : {0x0001, 0x0002, 0x0007, 0x000b, 0x0019}) {
    const BchPoly* p = poly(id);
    for (uint64_t s : {uint64_t(0), uint64_t(1), uint64_t(9), uint64_t(bch_data_bytes(p))}) {
      SCOPED_TRACE(testing::Message() << "poly " << id << " s " << s);
      const Bytes word = encode_chunk(p, random_bytes(rng, s));
      uint64_t pos[BCH_MAX_LOCATED];
      EXPECT_EQ(bch_locate_errors(word.data(), word.size(), s, p, pos), 0);
      const uint64_t N = codeword_bits(p, s);
      for (int e = 1; e <= p->t && e <= int(N); ++e) {
        std::vector<uint64_t> errs = random_positions(rng, N, e);
        const Bytes bad = with_flips(word, errs);
        std::sort(errs.begin(), errs.end());
        const int n = bch_locate_errors(bad.data(), bad.size(), s, p, pos);
        ASSERT_EQ(n, e);
        EXPECT_EQ(std::vector<uint64_t>(pos, pos + n), errs);
        // The word itself is not touched.
        EXPECT_EQ(bad, with_flips(word, errs));
      }
    }
  }
}

TEST(BchLocateErrors, BeyondTMatchesDirectEvaluation) {
  std::mt19937_64 rng(12);
  for (uint16_t id : {0x0002, 0x0007, 0x000b}) {
    const BchPoly* p = poly(id);
    const uint64_t s = std::min<uint64_t>(20, bch_data_bytes(p));
    const Bytes word = encode_chunk(p, random_bytes(rng, s));
    const uint64_t N = codeword_bits(p, s);
    for (int round = 0; round < 60; ++round) {
      const Bytes bad = with_flips(word, random_positions(rng, N, p->t + 1 + round % 3));
      uint64_t pos[BCH_MAX_LOCATED];
      const int n = bch_locate_errors(bad.data(), bad.size(), s, p, pos);
      const Located want = brute_locate(bad, s, p);
      if (!want.ok) {
        EXPECT_EQ(n, -1);
      } else {
        ASSERT_EQ(n, int(want.positions.size()));
        EXPECT_EQ(std::vector<uint64_t>(pos, pos + n), want.positions);
      }
    }
  }
}

TEST(BchLocateErrors, WrongSizeFails) {
  const BchPoly* p = poly(0x0002);
  const Bytes word = encode_chunk(p, Bytes{1, 2, 3});
  uint64_t pos[BCH_MAX_LOCATED];
  EXPECT_EQ(bch_locate_errors(word.data(), word.size() - 1, 3, p, pos), -1);
  EXPECT_EQ(bch_locate_errors(word.data(), word.size(), 2, p, pos), -1);
  int rc = 0;
  codeword_candidates(Bytes(word.begin(), word.end() - 1), 3, p, 16, &rc);
  EXPECT_EQ(rc, -1);
  uint64_t sus[8];
  EXPECT_EQ(bch_suspect_positions(word.data(), word.size() + 1, 3, p, sus, 8), 0);
}

TEST(BchCodewordCandidates, CleanWordGivesNothing) {
  const BchPoly* p = poly(0x0007);
  const Bytes word = encode_chunk(p, Bytes{'a', 'b', 'c'});
  int rc = 7;
  codeword_candidates(word, 3, p, 16, &rc);
  EXPECT_EQ(rc, 0);
  uint64_t sus[8];
  EXPECT_EQ(bch_suspect_positions(word.data(), word.size(), 3, p, sus, 8), 0);
}

TEST(BchCodewordCandidates, CorrectableWordGivesItsCorrectionFirst) {
  std::mt19937_64 rng(13);
  for (uint16_t id : {0x0001, 0x0002, 0x0007, 0x000b}) {
    const BchPoly* p = poly(id);
    const Bytes data = random_bytes(rng, 12);
    const Bytes word = encode_chunk(p, data);
    for (int e = 1; e <= p->t; ++e) {
      const Bytes bad = with_flips(word, random_positions(rng, codeword_bits(p, 12), e));
      const auto cands = codeword_candidates(bad, 12, p, 16);
      ASSERT_FALSE(cands.empty());
      EXPECT_EQ(cands[0], data);
      EXPECT_TRUE(all_distinct(cands));
    }
  }
}

TEST(BchCodewordCandidates, VariantsDecodingAlikeAreKeptOnce) {
  // One error in a t = 2 word: the neighbours of the located bit give words
  // with two errors, which decode to the same data as the two-pass trial.
  const BchPoly* p = poly(0x0002);
  const Bytes data = {0x10, 0x20, 0x30, 0x40};
  const Bytes bad = with_flips(encode_chunk(p, data), {13});
  const auto cands = codeword_candidates(bad, 4, p, 16);
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0], data);
}

TEST(BchCodewordCandidates, NeighbourOfTheLocatedBitRepairsTPlusOne) {
  const BchPoly* p = poly(0x0001);
  const uint64_t s = 15;
  std::mt19937_64 rng(15);
  const Bytes data = random_bytes(rng, s);
  const Bytes word = encode_chunk(p, data);
  const NeighbourCase nc = neighbour_case(p, s, 3);
  const Bytes bad = with_flips(word, {nc.a, nc.b});
  uint64_t pos[BCH_MAX_LOCATED];
  ASSERT_EQ(bch_locate_errors(bad.data(), bad.size(), s, p, pos), 1);
  EXPECT_EQ(pos[0], nc.located);

  const auto cands = codeword_candidates(bad, s, p, 16);
  ASSERT_GE(cands.size(), 2u);
  // Flipping the located bit lands on another codeword: the first candidate.
  const Bytes other = with_flips(bad, {nc.located});
  EXPECT_EQ(cands[0], Bytes(other.begin(), other.begin() + s));
  // Its left neighbour is the true error a, leaving b for the decoder.
  EXPECT_EQ(cands[1], data);
  EXPECT_TRUE(all_distinct(cands));
  // A smaller maximum keeps the first candidates in the same order.
  int rc = 0;
  const auto one = codeword_candidates(bad, s, p, 1, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(one[0], cands[0]);
  codeword_candidates(bad, s, p, 0, &rc);
  EXPECT_EQ(rc, 0);
  codeword_candidates(bad, s, p, -3, &rc);
  EXPECT_EQ(rc, 0);
}

// t + 1 errors whose locators are X, X z, X z^2, ... for a primitive
// (t+1)-th root of unity z (it exists when t + 1 divides n): the syndromes
// S_1 .. S_t vanish, so the locator comes out as 1 + X^(t+1) x^(t+1), whose
// roots are exactly these errors.  The ordinary decoder refuses its degree;
// the two-pass trial repairs the word.
TEST(BchCodewordCandidates, TwoPassRepairsErrorsOnACosetOfRootsOfUnity) {
  std::mt19937_64 rng(16);
  for (uint16_t id : {0x0004, 0x0013, 0x0014}) {  // (m, t) = (8, 2), (12, 4), (12, 8)
    const BchPoly* p = poly(id);
    const uint64_t s = bch_data_bytes(p), N = codeword_bits(p, s), step = p->n / (p->t + 1);
    ASSERT_EQ(p->n % (p->t + 1), 0u);
    std::vector<uint64_t> errs;  // the error at exponent e sits at bit N - 1 - e
    for (int i = p->t; i >= 0; --i) errs.push_back(N - 1 - (5 + i * step));
    const Bytes data = random_bytes(rng, s);
    const Bytes bad = with_flips(encode_chunk(p, data), errs);
    SCOPED_TRACE(testing::Message() << "poly " << id);
    Bytes plain(s);
    EXPECT_EQ(bch_decode_codeword(bad.data(), bad.size(), s, p, plain.data(), nullptr), -1);
    uint64_t pos[BCH_MAX_LOCATED];
    ASSERT_EQ(bch_locate_errors(bad.data(), bad.size(), s, p, pos), p->t + 1);
    EXPECT_EQ(std::vector<uint64_t>(pos, pos + p->t + 1), errs);
    const auto cands = codeword_candidates(bad, s, p, 16);
    ASSERT_FALSE(cands.empty());
    EXPECT_EQ(cands[0], data);
    EXPECT_TRUE(all_distinct(cands));
    int rc = 0;
    const auto one = codeword_candidates(bad, s, p, 1, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(one[0], data);
  }
}

// For t + 1 errors, the true data is among the candidates exactly when the
// construction can reach it: the two-pass flip set equals the error pattern,
// or a trial position is one of the errors (one flip leaves t errors).  The
// oracle finds the located positions by direct evaluation.  (Beyond t the
// located positions practically never meet the true errors, so in random
// patterns the hits come from trial positions that happen to be errors.)
TEST(BchCodewordCandidates, TPlusOneFoundExactlyWhereReachable) {
  std::mt19937_64 rng(14);
  for (uint16_t id : {0x0001, 0x0002, 0x0006, 0x0007}) {
    const BchPoly* p = poly(id);
    const int t = p->t;
    int variant_hits = 0, misses = 0;
    for (int round = 0; round < 400; ++round) {
      const uint64_t s = 1 + rng() % std::min<uint64_t>(bch_data_bytes(p), 24);
      const uint64_t N = codeword_bits(p, s);
      const Bytes data = random_bytes(rng, s);
      const std::vector<uint64_t> errs = random_positions(rng, N, t + 1);
      const Bytes bad = with_flips(encode_chunk(p, data), errs);
      SCOPED_TRACE(testing::Message() << "poly " << id << " round " << round);

      int rc = 0;
      const auto cands = codeword_candidates(bad, s, p, 16, &rc);
      EXPECT_TRUE(all_distinct(cands));
      const Located first = brute_locate(bad, s, p);
      if (!first.ok) {
        EXPECT_EQ(rc, 0);
        continue;
      }
      const Bytes flipped = with_flips(bad, first.positions);
      const Located second_loc = brute_locate(flipped, s, p);
      const int second = !second_loc.ok ? -1 : int(second_loc.positions.size());
      std::set<uint64_t> sym(first.positions.begin(), first.positions.end());
      for (uint64_t q : second_loc.positions)
        if (!sym.erase(q)) sym.insert(q);
      const bool two_pass = second >= 0 && second <= t && sym == std::set<uint64_t>(errs.begin(), errs.end());

      std::vector<uint64_t> trial;
      if (second > 0) {
        trial.assign(second_loc.positions.begin(),
                     second_loc.positions.begin() + std::min(second, 2 * t + 2));
      } else {
        for (uint64_t q : first.positions) {
          if (q > 0) trial.push_back(q - 1);
          if (q + 1 < N) trial.push_back(q + 1);
        }
        if (int(trial.size()) > 2 * t + 2) trial.resize(2 * t + 2);
      }
      bool variant = false;
      for (uint64_t q : trial) variant |= std::find(errs.begin(), errs.end(), q) != errs.end();

      EXPECT_EQ(contains(cands, data), two_pass || variant);
      if (two_pass) {
        EXPECT_EQ(cands.at(0), data);
      }
      variant_hits += variant;
      misses += !(two_pass || variant);
    }
    EXPECT_GT(variant_hits, 0) << "poly " << id;
    EXPECT_GT(misses, 0) << "poly " << id;
  }
}

TEST(BchSuspectPositions, LocatedThenNeighboursWithinTheWord) {
  // Errors on the first and the last bit of a t = 2 word: the neighbours are
  // bit 1 and bit N - 2 only.
  const BchPoly* p = poly(0x0002);
  const uint64_t s = 5, N = codeword_bits(p, s);
  const Bytes bad = with_flips(encode_chunk(p, Bytes{9, 8, 7, 6, 5}), {0, N - 1});
  uint64_t out[16];
  ASSERT_EQ(bch_suspect_positions(bad.data(), bad.size(), s, p, out, 16), 4);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 4), (std::vector<uint64_t>{0, N - 1, 1, N - 2}));
  ASSERT_EQ(bch_suspect_positions(bad.data(), bad.size(), s, p, out, 3), 3);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 3), (std::vector<uint64_t>{0, N - 1, 1}));
  EXPECT_EQ(bch_suspect_positions(bad.data(), bad.size(), s, p, out, 0), 0);
  EXPECT_EQ(bch_suspect_positions(bad.data(), bad.size(), s, p, nullptr, 4), 0);
  EXPECT_EQ(bch_suspect_positions(bad.data(), bad.size(), s, nullptr, out, 4), 0);
  // The same word as a candidate search: a trial at -1 or N would run off
  // the buffer, which the sanitizer build catches.
  const auto cands = codeword_candidates(bad, s, p, 16);
  ASSERT_FALSE(cands.empty());
  EXPECT_EQ(cands[0], (Bytes{9, 8, 7, 6, 5}));
}

TEST(BchSuspectPositions, SecondPassPositionsFollowTheFirst) {
  // Adjacent errors a, b with the located bit a + 1 (see the neighbour case):
  // after flipping it the word is a codeword, so the list is the located bit
  // and its two neighbours, without repeats.
  const BchPoly* p = poly(0x0001);
  const NeighbourCase nc = neighbour_case(p, 15, 3);
  const Bytes bad = with_flips(encode_chunk(p, Bytes(15, 0x3c)), {nc.a, nc.b});
  uint64_t out[8];
  ASSERT_EQ(bch_suspect_positions(bad.data(), bad.size(), 15, p, out, 8), 3);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 3),
            (std::vector<uint64_t>{nc.located, nc.located - 1, nc.located + 1}));
}

// A protected blob with damage in chosen chunks.
struct Blob {
  const BchPoly* p;
  uint64_t k, cw;  // data bytes and stored bytes of a full chunk
  Bytes data, stored;
};
Blob make_blob(uint16_t id, uint64_t L, uint32_t seed) {
  Blob b;
  b.p = poly(id);
  b.k = bch_data_bytes(b.p);
  b.cw = b.k + bch_parity_bytes(b.p);
  std::mt19937_64 rng(seed);
  b.data = random_bytes(rng, L);
  b.stored.resize(bch_encoded_size(L, b.p));
  EXPECT_EQ(bch_encode_blob(b.data.data(), L, b.p, b.stored.data()), b.stored.size());
  return b;
}
uint64_t chunk_len(const Blob& b, uint64_t j) { return std::min(b.k, b.data.size() - j * b.k); }
void damage(Blob& b, uint64_t j, const std::vector<uint64_t>& bits) {
  for (uint64_t q : bits) b.stored[j * b.cw + q / 8] ^= uint8_t(0x80u >> (q % 8));
}
Bytes chunk_word(const Blob& b, uint64_t j) {
  const auto at = b.stored.begin() + j * b.cw;
  return Bytes(at, at + chunk_len(b, j) + (b.cw - b.k));
}
Bytes chunk_data(const Blob& b, uint64_t j) {
  return Bytes(b.data.begin() + j * b.k, b.data.begin() + j * b.k + chunk_len(b, j));
}
// t + 1 errors in chunk j that the ordinary decoder refuses and that the
// codeword candidates repair (found by trying random patterns).
void damage_repairably(Blob& b, uint64_t j, std::mt19937_64& rng) {
  const uint64_t s = chunk_len(b, j);
  const Bytes word = chunk_word(b, j), data = chunk_data(b, j);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const auto errs = random_positions(rng, codeword_bits(b.p, s), b.p->t + 1);
    const Bytes bad = with_flips(word, errs);
    Bytes out(s);
    if (bch_decode_codeword(bad.data(), bad.size(), s, b.p, out.data(), nullptr) == 0) continue;
    if (!contains(codeword_candidates(bad, s, b.p, 16), data)) continue;
    damage(b, j, errs);
    return;
  }
  ADD_FAILURE() << "no repairable pattern";
}

bool same_outside(const Bytes& a, const Bytes& b, uint64_t from, uint64_t len) {
  for (uint64_t i = 0; i < a.size(); ++i)
    if ((i < from || i >= from + len) && a[i] != b[i]) return false;
  return true;
}

TEST(BchBlobCandidates, FailedChunkIsSearchedOthersKeepTheirDecode) {
  Blob b = make_blob(0x0002, 40, 21);  // k = 14: chunks of 14, 14 and 12 bytes
  std::mt19937_64 rng(21);
  damage_repairably(b, 1, rng);
  damage(b, 0, {5, 77});  // corrected by the first pass
  Bytes plain(40);
  ASSERT_EQ(bch_decode_blob(b.stored.data(), b.stored.size(), 40, b.p, plain.data(), nullptr), -1);
  const auto cands = blob_candidates(b.stored, 40, b.p, 16);
  ASSERT_FALSE(cands.empty());
  EXPECT_TRUE(contains(cands, b.data));
  // Exactly the candidates of chunk 1, in their order, inside the decoded
  // rest of the blob; chunk 0 was corrected and is not searched.
  std::vector<Bytes> want;
  for (const Bytes& cc : codeword_candidates(chunk_word(b, 1), b.k, b.p, 16)) {
    Bytes blob = b.data;
    std::copy(cc.begin(), cc.end(), blob.begin() + b.k);
    if (!contains(want, blob)) want.push_back(blob);
  }
  EXPECT_EQ(cands, want);
}

TEST(BchBlobCandidates, AcceptedBlobIsSearchedOnlyWhereCorrected) {
  Blob b = make_blob(0x0002, 100, 22);  // eight chunks
  int rc = 9;
  blob_candidates(b.stored, 100, b.p, 16, &rc);
  EXPECT_EQ(rc, 0);  // clean codewords yield nothing

  damage(b, 3, {42});  // corrected by the decoder
  const auto cands = blob_candidates(b.stored, 100, b.p, 16);
  ASSERT_FALSE(cands.empty());
  EXPECT_EQ(cands[0], b.data);
  for (const Bytes& c : cands) EXPECT_TRUE(same_outside(c, b.data, 3 * b.k, b.k));
}

TEST(BchBlobCandidates, MiscorrectedBlobYieldsTheTruth) {
  // Two errors in a t = 1 chunk whose locator points next to one of them:
  // the decoder accepts a wrong codeword, and the caller's check rejects it.
  Blob b = make_blob(0x0001, 40, 26);  // k = 15: chunks of 15, 15 and 10 bytes
  const NeighbourCase nc = neighbour_case(b.p, 15, 4);
  damage(b, 1, {nc.a, nc.b});
  Bytes plain(40);
  ASSERT_EQ(bch_decode_blob(b.stored.data(), b.stored.size(), 40, b.p, plain.data(), nullptr), 0);
  ASSERT_NE(plain, b.data);
  const auto cands = blob_candidates(b.stored, 40, b.p, 16);
  EXPECT_TRUE(contains(cands, b.data));
  EXPECT_TRUE(all_distinct(cands));
}

TEST(BchBlobCandidates, CapOfSixteenAndDeterministicBase) {
  const uint64_t L = 280;
  Blob b = make_blob(0x0002, L, 23);  // twenty chunks, all refused
  std::mt19937_64 rng(23);
  for (uint64_t j = 0; j < 20; ++j) damage_repairably(b, j, rng);
  int rc = 0;
  const auto full = blob_candidates(b.stored, L, b.p, 16, &rc);
  ASSERT_EQ(rc, 16);
  EXPECT_TRUE(all_distinct(full));
  // More room than 16 is never used.
  Bytes big(40 * L, 0x5a);
  EXPECT_EQ(bch_blob_candidates(b.stored.data(), b.stored.size(), L, b.p, big.data(), 40), 16);
  Bytes cat;
  for (const Bytes& c : full) cat.insert(cat.end(), c.begin(), c.end());
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 16 * L), cat);
  EXPECT_TRUE(std::all_of(big.begin() + 16 * L, big.end(), [](uint8_t x) { return x == 0x5a; }));
  // A smaller maximum gives the first candidates.
  const auto five = blob_candidates(b.stored, L, b.p, 5, &rc);
  ASSERT_EQ(rc, 5);
  EXPECT_TRUE(std::equal(five.begin(), five.end(), full.begin()));
  blob_candidates(b.stored, L, b.p, 0, &rc);
  EXPECT_EQ(rc, 0);
  // The first candidate replaces chunk 0; every other chunk failed and keeps
  // its received data bytes.
  for (uint64_t j = 1; j < 20; ++j)
    EXPECT_TRUE(std::equal(full[0].begin() + j * b.k, full[0].begin() + (j + 1) * b.k,
                           b.stored.begin() + j * b.cw));
}

TEST(BchBlobCandidates, ShortInputSearchesOnlyTheCodewordsPresent) {
  const uint64_t L = 40;
  Blob b = make_blob(0x0002, L, 24);  // stored: 16 + 16 + 14 bytes
  std::mt19937_64 rng(24);
  damage_repairably(b, 0, rng);
  b.stored.resize(b.stored.size() - 4);  // the last codeword is cut short
  const auto cands = blob_candidates(b.stored, L, b.p, 16);
  ASSERT_FALSE(cands.empty());
  bool found = false;
  for (const Bytes& c : cands) {
    found |= std::equal(c.begin(), c.begin() + 28, b.data.begin());
    // The cut chunk keeps the bytes that are there, zero after the end.
    EXPECT_TRUE(std::equal(c.begin() + 28, c.begin() + 38, b.stored.begin() + 32));
    EXPECT_TRUE(std::all_of(c.begin() + 38, c.end(), [](uint8_t x) { return x == 0; }));
  }
  EXPECT_TRUE(found);

  Blob clean = make_blob(0x0002, L, 25);
  clean.stored.resize(clean.stored.size() - 1);
  int rc = 9;
  blob_candidates(clean.stored, L, clean.p, 16, &rc);
  EXPECT_EQ(rc, 0);  // only the cut codeword failed, and it yields nothing
}

TEST(BchBlobCandidates, EmptyBlobIsOneCodewordWithoutData) {
  const BchPoly* p = poly(0x0001);
  uint8_t out[BCH_MAX_CANDIDATES];
  const uint8_t one_error[] = {0x80, 0x00};
  EXPECT_EQ(bch_blob_candidates(one_error, 1, 0, p, out, 16), 1);
  const uint8_t padding[] = {0x01};
  EXPECT_EQ(bch_blob_candidates(padding, 1, 0, p, out, 16), 0);
  EXPECT_EQ(bch_blob_candidates(one_error, 2, 0, p, out, 16), -1);
  EXPECT_EQ(bch_blob_candidates(one_error, 0, 0, p, out, 16), -1);
}

}  // namespace
