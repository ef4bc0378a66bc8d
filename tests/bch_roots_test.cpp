// The fast repair of damaged codewords against the reference repair (Chien
// search over every position, second remainder pass): on all 82 codes, with
// random error patterns of weight 1..t and beyond t, in data and parity,
// shortened words included, for every arithmetic path this CPU runs.  Then
// the root finder alone against the Chien search on locators built to hit
// each closed form and its refusals (repeated roots, roots in the shortened
// part, locators that do not split).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bch/decoder.h"
#include "bch/roots.h"
#include "support/damaged_words.h"

namespace {

// Selects a repair path for one test and restores the automatic choice.
struct PathGuard {
  explicit PathGuard(int path) { ok = bch_repair_set_path(path) == 0; }
  ~PathGuard() { bch_repair_set_path(BCH_REPAIR_AUTO); }
  bool ok;
};

struct Outcome {
  int rc;
  int32_t count;
  Bytes out;
};

Outcome decode_with(int path, const Bytes& word, uint64_t len, const BchPoly* poly) {
  PathGuard guard(path);
  Outcome o{0, -7, Bytes(len + 1, 0x5a)};
  o.rc = bch_decode_codeword(word.data(), word.size(), len, poly, o.out.data(), &o.count);
  return o;
}

// Decodes the word on `path` and on the reference path; everything must agree,
// including an output buffer left untouched on failure.  Returns the rc.
int expect_same(int path, const Bytes& word, uint64_t len, const BchPoly* poly,
                const std::string& what) {
  const Outcome ref = decode_with(BCH_REPAIR_REFERENCE, word, len, poly);
  const Outcome got = decode_with(path, word, len, poly);
  EXPECT_EQ(got.rc, ref.rc) << what;
  EXPECT_EQ(got.count, ref.count) << what;
  EXPECT_TRUE(got.out == ref.out) << what;
  return ref.rc;
}

std::string describe(const BchPoly* p, uint64_t len, int weight) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "code %04x (m=%u t=%u) len %llu weight %d", p->id, p->m, p->t,
                static_cast<unsigned long long>(len), weight);
  return buf;
}

class RepairPath : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!bch_repair_path_supported(GetParam())) GTEST_SKIP() << "CPU lacks this path";
  }
};

std::string path_name(const testing::TestParamInfo<int>& info) {
  return info.param == BCH_REPAIR_CLMUL ? "Clmul" : "Portable";
}

// Weights to try for a code: every weight up to 5, then a few up to t, and
// up to three beyond t.
std::vector<int> weights_for(int t) {
  std::vector<int> w;
  for (int i = 1; i <= std::min(t, 5); ++i) w.push_back(i);
  for (int i : {t / 2 + 1, t - 1, t})
    if (i > 5 && std::find(w.begin(), w.end(), i) == w.end()) w.push_back(i);
  for (int i = t + 1; i <= t + 3; ++i) w.push_back(i);
  return w;
}

TEST_P(RepairPath, AllCodesMatchReference) {
  const int path = GetParam();
  for (const BchPoly& code : PolyRegistry) {
    const BchPoly* p = &code;
    std::mt19937_64 rng(0x9e3779b9u * p->id + 1);
    const uint64_t k = bch_data_bytes(p);
    // Lengths: the empty word, one byte, short random lengths, and the full
    // codeword where the reference search over it is quick.
    std::vector<uint64_t> lengths = {0, 1, 1 + rng() % std::min<uint64_t>(k, 64),
                                     1 + rng() % std::min<uint64_t>(k, 3000)};
    if (p->m <= 13) lengths.push_back(k);
    int successes = 0, refusals = 0;
    for (uint64_t len : lengths) {
      const Bytes word = encode_chunk(p, random_bytes(rng, len));
      const uint64_t N = codeword_bits(p, len);
      for (int w : weights_for(p->t)) {
        if (static_cast<uint64_t>(w) > N) continue;
        // Errors anywhere, then errors in the parity bits only.
        const int rc = expect_same(path, with_flips(word, random_positions(rng, N, w)), len, p,
                                   describe(p, len, w));
        (rc == 0 ? successes : refusals) += 1;
        if (w <= p->t && static_cast<uint64_t>(w) <= N - 8 * len) {
          std::vector<uint64_t> at = random_positions(rng, N - 8 * len, w);
          for (auto& q : at) q += 8 * len;
          EXPECT_EQ(expect_same(path, with_flips(word, at), len, p, describe(p, len, w) + " parity"),
                    0);
        }
      }
    }
    EXPECT_GT(successes, 0) << p->id;
    EXPECT_GT(refusals, 0) << p->id;
  }
}

// Full-length codewords of the largest field: locators of degree up to t
// over the 4.19 million positions, where only the shortening by a few bits
// separates a success from a refusal.
TEST_P(RepairPath, FullLengthLargeField) {
  const int path = GetParam();
  std::mt19937_64 rng(22);
  for (uint16_t id : {0x0050, 0x0052}) {
    const BchPoly* p = bch_poly_by_id(id);
    const uint64_t k = bch_data_bytes(p);
    const Bytes word = encode_chunk(p, random_bytes(rng, k));
    const uint64_t N = codeword_bits(p, k);
    for (int w : id == 0x0050 ? std::vector<int>{1, 4, 8, 9} : std::vector<int>{5, 6}) {
      std::vector<uint64_t> at = random_positions(rng, N - 2, w);
      for (auto& q : at) ++q;
      at[0] = N - 1;  // the last parity bit, locator alpha^0
      if (w > 1) at[1] = 0;  // the first data bit
      const int rc = expect_same(path, with_flips(word, at), k, p, describe(p, k, w));
      EXPECT_EQ(rc, w <= p->t ? 0 : rc) << describe(p, k, w);
    }
  }
}

// A word of len bytes is the tail of a longer codeword whose first bytes are
// zero but for one bit: as a short word it carries an error at a degree in
// the shortened part, and with the errors added in the word itself the
// locator has one root there, so the decode must be refused.
TEST_P(RepairPath, RootInShortenedPartIsRefused) {
  const int path = GetParam();
  std::mt19937_64 rng(7);
  struct Case {
    uint16_t id;
    uint64_t len, prefix;
  };
  for (const Case& c : {Case{0x0002, 3, 5}, Case{0x0005, 20, 30}, Case{0x0010, 40, 100},
                        Case{0x0030, 100, 900}, Case{0x0050, 64, 2000}, Case{0x0052, 64, 2000}}) {
    const BchPoly* p = bch_poly_by_id(c.id);
    const uint64_t N = codeword_bits(p, c.len);
    for (int w = 1; w <= std::min<int>(p->t, 6); ++w) {
      Bytes data(c.prefix, 0);
      flip_bit(data, rng() % (8 * c.prefix));
      const Bytes tail = random_bytes(rng, c.len);
      data.insert(data.end(), tail.begin(), tail.end());
      const Bytes long_word = encode_chunk(p, data);
      const Bytes word(long_word.begin() + static_cast<long>(c.prefix), long_word.end());
      const Bytes damaged = with_flips(word, random_positions(rng, N, w - 1));
      EXPECT_EQ(expect_same(path, damaged, c.len, p, describe(p, c.len, w) + " shortened"), -1);
    }
  }
}

// sigma(x) = product of (1 + X x) over the given locators.
std::vector<uint32_t> locator_of(const std::vector<uint32_t>& X, const GaloisField* f) {
  std::vector<uint32_t> s(X.size() + 1, 0);
  s[0] = 1;
  for (size_t i = 0; i < X.size(); ++i)
    for (size_t j = i + 1; j > 0; --j) s[j] ^= gf_mul(s[j - 1], X[i], f);
  return s;
}

// The root finder against the Chien search on one locator: the same verdict
// and, on success, exactly the positions whose bits the search inverts.
void expect_same_roots(const std::vector<uint32_t>& sigma, uint64_t nbits, const GaloisField* f,
                       const std::string& what) {
  const int L = static_cast<int>(sigma.size()) - 1;
  Bytes word((nbits + 7) / 8, 0);
  const int found = bch_chien_search(sigma.data(), L, nbits, f, word.data());
  std::vector<uint64_t> pos(BCH_LOCATOR_SIZE);
  const int rc = bch_find_root_positions(sigma.data(), L, nbits, f, pos.data());
  ASSERT_EQ(rc == L, found == L) << what;
  if (rc != L) {
    EXPECT_EQ(rc, -1) << what;
    return;
  }
  std::vector<uint64_t> flipped;
  for (uint64_t q = 0; q < nbits; ++q)
    if (word[q / 8] & (0x80u >> (q % 8))) flipped.push_back(q);
  pos.resize(static_cast<size_t>(L));
  std::sort(pos.begin(), pos.end());
  EXPECT_EQ(pos, flipped) << what;
}

TEST_P(RepairPath, RootsMatchChienSearch) {
  PathGuard guard(GetParam());
  std::mt19937_64 rng(3);
  for (int m : {7, 8, 11, 16, 22}) {
    const GaloisField* f = gf_field_get(m);
    ASSERT_NE(f, nullptr);
    const uint64_t nbits = std::min<uint64_t>(f->n, 3000);
    auto locator_at = [&](uint64_t q) { return f->exp[nbits - 1 - q]; };
    for (int L : {1, 2, 3, 4, 5, 6, 8, 12, 16, 32}) {
      const std::string what = "m=" + std::to_string(m) + " L=" + std::to_string(L);
      for (int round = 0; round < 6; ++round) {
        std::vector<uint32_t> X;
        for (uint64_t q : random_positions(rng, nbits, L)) X.push_back(locator_at(q));
        expect_same_roots(locator_of(X, f), nbits, f, what + " distinct");
        if (L >= 2) {
          std::vector<uint32_t> twice = X;
          twice[1] = twice[0];  // a repeated root
          expect_same_roots(locator_of(twice, f), nbits, f, what + " repeated");
          std::vector<uint32_t> outside = X;  // a root in the shortened part
          if (f->n > nbits) outside[L - 1] = f->exp[nbits + rng() % (f->n - nbits)];
          expect_same_roots(locator_of(outside, f), nbits, f, what + " shortened");
        }
        std::vector<uint32_t> random_sigma(static_cast<size_t>(L) + 1);
        random_sigma[0] = 1;
        for (int i = 1; i <= L; ++i) random_sigma[i] = 1 + static_cast<uint32_t>(rng() % f->n);
        expect_same_roots(random_sigma, nbits, f, what + " random");
        std::vector<uint32_t> low = locator_of(X, f);  // degree below L
        low.back() = 0;
        expect_same_roots(low, nbits, f, what + " low degree");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RepairPath, testing::Values(BCH_REPAIR_PORTABLE, BCH_REPAIR_CLMUL),
                         path_name);

TEST(RepairPathSwitch, RefusesUnknownPaths) {
  EXPECT_EQ(bch_repair_set_path(7), -1);
  EXPECT_EQ(bch_repair_set_path(-1), -1);
  EXPECT_EQ(bch_repair_set_path(BCH_REPAIR_AUTO), 0);
  EXPECT_NE(bch_repair_get_path(), BCH_REPAIR_AUTO);
}

}  // namespace
