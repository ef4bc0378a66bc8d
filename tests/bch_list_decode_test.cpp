// Trial-flip list decoding: syndromes, preparation, one trial, and the
// single-bit and pair searches with their caps, suspects and deadlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/gf.h"
#include "bch/list_decode.h"
#include "bch/registry.h"
#include "support/damaged_words.h"

namespace {

const BchPoly* poly(uint16_t id) { return bch_poly_by_id(id); }

// One search result. A refused call leaves rc at -1 and cands empty.
struct Found {
  int rc = 0;
  std::vector<Bytes> cands;
  BchTrialStats stats{};
  Bytes buffer;  // the whole candidate buffer as left by the call
};

using Search = int (*)(const uint8_t*, uint64_t, uint64_t, const BchPoly*, uint8_t*, int32_t,
                       const uint64_t*, int32_t, BchTrialStats*, double);

Found run(Search search, const Bytes& word, uint64_t len, const BchPoly* p,
          const std::vector<uint64_t>& suspects, double deadline = -1.0, int32_t capacity = 64) {
  Found f;
  // The buffer gets at least one byte even for len = 0 or capacity 0, so the pointer passed is not
  // null; a null output would be refused with -1 and hide the result under test.
  const uint64_t slot = std::max<uint64_t>(len, 1);
  f.buffer.assign(std::max(capacity, 1) * slot, 0xa5);
  // Nonzero starting values show whether the search resets the statistics itself.
  f.stats = BchTrialStats{7, 7, 7, 7, 7};
  f.rc = search(word.data(), word.size(), len, p, f.buffer.data(), capacity,
                suspects.empty() ? nullptr : suspects.data(), int32_t(suspects.size()), &f.stats,
                deadline);
  // Candidates lie back to back at a stride of len bytes, in the order in which they were found.
  for (int i = 0; i < f.rc; ++i)
    f.cands.emplace_back(f.buffer.begin() + i * len, f.buffer.begin() + (i + 1) * len);
  return f;
}

bool contains(const std::vector<Bytes>& list, const Bytes& x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

// Counts over the first N bits, highest bit of a byte first, so padding after the parity does not
// add to the distance.
int bit_distance(const Bytes& a, const Bytes& b, uint64_t N) {
  int d = 0;
  for (uint64_t q = 0; q < N; ++q) d += ((a[q / 8] ^ b[q / 8]) >> (7 - q % 8)) & 1;
  return d;
}

// Every candidate is distinct and is the data of a codeword within `radius`
// bits of the received word.
void expect_genuine(const Found& f, const Bytes& received, const BchPoly* p, uint64_t len,
                    int radius) {
  // A set drops duplicates, so equal sizes prove that the candidates differ.
  EXPECT_EQ(std::set<Bytes>(f.cands.begin(), f.cands.end()).size(), f.cands.size());
  EXPECT_EQ(f.stats.candidates, f.rc);
  // A candidate is data without parity, so it is encoded again and compared as a whole word:
  // errors in the parity bits count towards the radius too.
  for (const Bytes& c : f.cands)
    EXPECT_LE(bit_distance(encode_chunk(p, c), received, codeword_bits(p, len)), radius);
}

bool stats_zero(const BchTrialStats& s) {
  return s.trials == 0 && s.split_locators == 0 && s.decoded == 0 && s.candidates == 0 &&
         s.timed_out == 0;
}

// The return value tells three cases apart: 1 for a codeword, with the output left untouched, 0
// for a word with syndromes written, and -1 for refused arguments.
TEST(BchComputeSyndromes, EqualTheErrorPatternEvaluated) {
  std::mt19937_64 rng(31);
  for (uint16_t id : {0x0001, 0x0005, 0x000b, 0x0019, 0x0035}) {
    const BchPoly* p = poly(id);
    const uint64_t len = std::min<uint64_t>(33, bch_data_bytes(p)), N = codeword_bits(p, len);
    const Bytes word = encode_chunk(p, random_bytes(rng, len));
    std::vector<uint32_t> syn(2 * p->t, 0xdeadbeef);
    EXPECT_EQ(bch_compute_syndromes(word.data(), word.size(), len, p, syn.data()), 1);
    EXPECT_TRUE(std::all_of(syn.begin(), syn.end(), [](uint32_t x) { return x == 0xdeadbeef; }));
    // More errors than the code corrects are fine here, because syndromes are sums over the error
    // positions whatever their number.
    const auto errs = random_positions(rng, N, p->t + 3);
    const Bytes bad = with_flips(word, errs);
    ASSERT_EQ(bch_compute_syndromes(bad.data(), bad.size(), len, p, syn.data()), 0);
    EXPECT_EQ(syn, pattern_syndromes(p, N, errs)) << "poly " << id;
    // The word length must match len and the code exactly; one byte less is refused.
    EXPECT_EQ(bch_compute_syndromes(bad.data(), bad.size() - 1, len, p, syn.data()), -1);
    EXPECT_EQ(bch_compute_syndromes(nullptr, bad.size(), len, p, syn.data()), -1);
    EXPECT_EQ(bch_compute_syndromes(bad.data(), bad.size(), len, nullptr, syn.data()), -1);
    EXPECT_EQ(bch_compute_syndromes(bad.data(), bad.size(), len, p, nullptr), -1);
  }
}

// A result of 1 means there is nothing to search, either because the word is a codeword or because
// plain decoding can correct it. With 0 the caller receives what the trials need.
TEST(BchPrepareTrials, OnlyWordsBeyondTAreSearched) {
  std::mt19937_64 rng(32);
  const BchPoly* p = poly(0x0007);
  const uint64_t len = 10, N = codeword_bits(p, len);
  const Bytes word = encode_chunk(p, random_bytes(rng, len));
  BchEncoder* enc = nullptr;
  GaloisField* field = nullptr;
  uint32_t* syn = nullptr;
  EXPECT_EQ(bch_prepare_trials(word.data(), word.size(), len, p, &enc, &field, &syn), 1);
  const Bytes correctable = with_flips(word, random_positions(rng, N, p->t));
  EXPECT_EQ(bch_prepare_trials(correctable.data(), correctable.size(), len, p, &enc, &field, &syn),
            1);
  // A refusal hands nothing over, so there is nothing to free after it.
  EXPECT_EQ(bch_prepare_trials(word.data(), word.size() + 1, len, p, &enc, &field, &syn), -1);
  EXPECT_EQ(enc, nullptr);

  const auto errs = refused_errors(rng, p, word, len, p->t + 1);
  const Bytes bad = with_flips(word, errs);
  ASSERT_EQ(bch_prepare_trials(bad.data(), bad.size(), len, p, &enc, &field, &syn), 0);
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->m, p->m);
  EXPECT_EQ(std::vector<uint32_t>(syn, syn + 2 * p->t), pattern_syndromes(p, N, errs));
  // After a result of 0 the caller owns the encoder and the syndrome array and releases them in
  // different ways. The field is shared, kept for later requests, and must not be freed.
  bch_encoder_free(enc);
  std::free(syn);
}

TEST(BchDecodeWithFlips, ForcedErrorLeavesTForTheDecoder) {
  std::mt19937_64 rng(33);
  for (uint16_t id : {0x0002, 0x0007, 0x0019}) {
    const BchPoly* p = poly(id);
    const uint64_t len = std::min<uint64_t>(21, bch_data_bytes(p)), N = codeword_bits(p, len);
    const Bytes data = random_bytes(rng, len);
    // With t + 2 errors, forcing two of them brings the rest down to t, the most the decoder can
    // correct.
    const auto errs = refused_errors(rng, p, encode_chunk(p, data), len, p->t + 2);
    const Bytes bad = with_flips(encode_chunk(p, data), errs);
    BchEncoder* enc = nullptr;
    GaloisField* field = nullptr;
    uint32_t* syn = nullptr;
    ASSERT_EQ(bch_prepare_trials(bad.data(), bad.size(), len, p, &enc, &field, &syn), 0);
    // Two of the errors forced: the syndromes of the other t remain.
    const std::vector<uint64_t> rest(errs.begin() + 2, errs.end());
    // Syndromes are linear in the error pattern, so removing the share of the two forced bits
    // leaves exactly those of the rest. The trial expects this to be done by its caller.
    const auto adjusted = pattern_syndromes(p, N, rest);
    BchTrialStats st{};
    Bytes out(len);
    EXPECT_EQ(bch_decode_with_flips(adjusted.data(), bad.data(), bad.size(), len, p->m, p->t,
                                    p->parity_bits, errs.data(), 2, field, enc, out.data(), &st),
              1);
    EXPECT_EQ(out, data);
    EXPECT_EQ(st.trials, 1);
    EXPECT_EQ(st.split_locators, 1);
    EXPECT_EQ(st.decoded, 1);
    // Syndromes not adjusted for the forced bit: whatever the locator points
    // at, the word with that bit inverted is not a codeword.
    st = BchTrialStats{};
    // The locator may or may not split here, so that counter is not checked. The final codeword
    // test is what rejects the trial, and decoded stays 0.
    EXPECT_EQ(bch_decode_with_flips(syn, bad.data(), bad.size(), len, p->m, p->t, p->parity_bits,
                                    errs.data(), 1, field, enc, out.data(), &st),
              0);
    EXPECT_EQ(st.trials, 1);
    EXPECT_EQ(st.decoded, 0);
    bch_encoder_free(enc);
    std::free(syn);
  }
}

// The split test against a count of the locator's roots over the whole
// field, for arbitrary syndromes (odd ones random, even ones their squares).
TEST(BchDecodeWithFlips, SplitTestCountsLocatorsWithDistinctRoots) {
  std::mt19937_64 rng(43);
  int split = 0, unsplit = 0;
  for (uint16_t id : {0x0002, 0x0007, 0x000a}) {
    const BchPoly* p = poly(id);
    const GaloisField* f = gf_field_get(p->m);
    const uint64_t len = 4;
    const Bytes word = encode_chunk(p, Bytes(len, 0x81));
    BchEncoder* enc = bch_encoder_new(p);
    for (int round = 0; round < 150; ++round) {
      std::vector<uint32_t> syn(2 * p->t);
      // In a binary code S_2k is the square of S_k. The loop must run upwards, since S_4 is made
      // from S_2, which is made from S_1.
      for (int j = 1; j <= 2 * p->t; ++j)
        syn[j - 1] = j % 2 ? uint32_t(rng() % (f->n + 1)) : gf_mul(syn[j / 2 - 1], syn[j / 2 - 1], f);
      uint32_t sigma[BCH_LOCATOR_SIZE];
      const int L = bch_find_error_locator(syn.data(), p->t, f->prim, p->m, sigma);
      int roots = 0;
      // Tries the n nonzero elements by Horner's rule, from the highest coefficient down.
      for (uint32_t x = 1; x <= f->n; ++x) {
        uint32_t v = 0;
        for (int i = L; i >= 0; --i) v = gf_mul(v, x, f) ^ sigma[i];
        roots += v == 0;
      }
      // A locator of degree L has at most L roots, so L roots found means that they are distinct
      // and all lie in the field. A degree above t is rejected even if it splits.
      const bool splits = L <= p->t && roots == L;
      BchTrialStats st{};
      Bytes out(len);
      const uint64_t forced = 3;
      // The result is ignored: the syndromes are made up and have nothing to do with this word, so
      // the split counter is what the test looks at.
      bch_decode_with_flips(syn.data(), word.data(), word.size(), len, p->m, p->t, p->parity_bits,
                            &forced, 1, f, enc, out.data(), &st);
      EXPECT_EQ(st.trials, 1);
      EXPECT_EQ(st.split_locators, splits ? 1 : 0) << "poly " << id << " L " << L << " roots " << roots;
      (L >= 2 && splits ? split : unsplit) += 1;
    }
    bch_encoder_free(enc);
  }
  // Locators of degree 0 or 1 are not counted as split, as they would make this check trivially
  // true.
  EXPECT_GT(split, 0);
  EXPECT_GT(unsplit, 0);
}

TEST(BchListDecodeSingle, SuspectAmongTPlusOneErrors) {
  std::mt19937_64 rng(34);
  for (uint16_t id : {0x0002, 0x0007, 0x0018}) {
    const BchPoly* p = poly(id);
    const uint64_t len = std::min<uint64_t>(40, bch_data_bytes(p)), N = codeword_bits(p, len);
    const Bytes data = random_bytes(rng, len);
    const auto errs = refused_errors(rng, p, encode_chunk(p, data), len, p->t + 1);
    const Bytes bad = with_flips(encode_chunk(p, data), errs);
    // The list mixes a position outside the word, a neighbour of an error, and a true error.
    // Forcing the true one leaves t errors, so the data must be found although the first two
    // entries may lead nowhere.
    const Found f = run(bch_list_decode_single, bad, len, p, {N + 3, (errs[0] + 1) % N, errs[1]});
    SCOPED_TRACE(testing::Message() << "poly " << id);
    EXPECT_TRUE(contains(f.cands, data));
    expect_genuine(f, bad, p, len, p->t + 1);
    EXPECT_EQ(f.stats.timed_out, 0);
  }
}

// With t + 1 errors, forcing one of them leaves t, so a sweep over the positions must meet the
// true data unless the candidate cap stops it first.
TEST(BchListDecodeSingle, SweepWithoutSuspects) {
  std::mt19937_64 rng(35);
  for (uint16_t id : {0x0001, 0x0002, 0x0006}) {
    const BchPoly* p = poly(id);
    for (int round = 0; round < 20; ++round) {
      const uint64_t len = 1 + rng() % 5, N = codeword_bits(p, len);
      const Bytes data = random_bytes(rng, len);
      const Bytes word = encode_chunk(p, data);
      const Bytes bad = with_flips(word, refused_errors(rng, p, word, len, p->t + 1));
      const Found f = run(bch_list_decode_single, bad, len, p, {});
      SCOPED_TRACE(testing::Message() << "poly " << id << " round " << round);
      // At 64 candidates the search stops early, and neither the truth nor the full trial count
      // could be demanded.
      ASSERT_LT(f.rc, 64);  // room to spare, so the truth must be there
      EXPECT_TRUE(contains(f.cands, data));
      expect_genuine(f, bad, p, len, p->t + 1);
      EXPECT_EQ(f.stats.trials, int(N));  // one trial per position, no deadline
      EXPECT_GE(f.stats.split_locators, f.stats.decoded);
      // Several trials can reach the same codeword, for example by forcing different bits of one
      // error pattern. Each such trial counts as decoded, but the data is stored once.
      EXPECT_GE(f.stats.decoded, f.rc);
    }
  }
}

TEST(BchListDecodeSingle, SuspectsOutsideOrRepeatedAndTheSweep) {
  std::mt19937_64 rng(36);
  const BchPoly* p = poly(0x0002);
  const uint64_t len = 6, N = codeword_bits(p, len);
  const Bytes data = random_bytes(rng, len);
  const auto errs = refused_errors(rng, p, encode_chunk(p, data), len, 3);
  const Bytes bad = with_flips(encode_chunk(p, data), errs);
  // Bit 3 is tried twice from the list and skipped by the sweep; N + 5 is
  // never tried.
  const Found f = run(bch_list_decode_single, bad, len, p, {N + 5, 3, 3});
  EXPECT_EQ(f.stats.trials, int(N) + 1);
  EXPECT_TRUE(contains(f.cands, data));
}

TEST(BchListDecodePair, TwoSuspectsAmongTPlusTwoErrors) {
  std::mt19937_64 rng(37);
  for (uint16_t id : {0x0002, 0x0006, 0x0007}) {
    const BchPoly* p = poly(id);
    const uint64_t len = std::min<uint64_t>(16, bch_data_bytes(p)), N = codeword_bits(p, len);
    const Bytes data = random_bytes(rng, len);
    const auto errs = refused_errors(rng, p, encode_chunk(p, data), len, p->t + 2);
    const Bytes bad = with_flips(encode_chunk(p, data), errs);
    // N is the first position past the word and must be passed over. The two true errors are not
    // neighbours in the list, so the search has to combine entries that lie apart.
    const Found f = run(bch_list_decode_pair, bad, len, p,
                        {(errs[0] + 1) % N, errs[0], N, errs[1]});
    SCOPED_TRACE(testing::Message() << "poly " << id);
    EXPECT_TRUE(contains(f.cands, data));
    expect_genuine(f, bad, p, len, p->t + 2);
    EXPECT_EQ(f.stats.timed_out, 0);
  }
}

TEST(BchListDecodePair, SweepWithoutSuspectsOnAShortWord) {
  // N below 128: every position is a first position, so every pair is tried.
  std::mt19937_64 rng(38);
  const BchPoly* p = poly(0x0002);
  const uint64_t len = 2, N = codeword_bits(p, len);  // 30 bits
  int checked = 0;
  for (int round = 0; round < 30; ++round) {
    const Bytes data = random_bytes(rng, len);
    const Bytes word = encode_chunk(p, data);
    const Bytes bad = with_flips(word, refused_errors(rng, p, word, len, 4));
    const Found f = run(bch_list_decode_pair, bad, len, p, {});
    expect_genuine(f, bad, p, len, 4);
    // A full buffer ends the search early, so this round can prove neither the truth nor the
    // number of trials.
    if (f.rc == 64) continue;  // the cap was reached before the pair came up
    ++checked;
    EXPECT_TRUE(contains(f.cands, data)) << "round " << round;
    // Unordered pairs of different positions: 30 * 29 / 2 = 435.
    EXPECT_EQ(f.stats.trials, int(N * (N - 1) / 2));
  }
  // Guards against a run in which the rounds all hit the cap and nothing was tested.
  EXPECT_GT(checked, 0);
}

// The result is 0 and not an error: the caller gets no candidates, zeroed statistics and an
// untouched buffer, even when suspects are given.
TEST(BchListDecode, NothingToSearchForCleanOrCorrectableWords) {
  std::mt19937_64 rng(39);
  const BchPoly* p = poly(0x0007);
  const uint64_t len = 12;
  const Bytes word = encode_chunk(p, random_bytes(rng, len));
  for (int e : {0, 1, 4}) {
    const Bytes w = with_flips(word, random_positions(rng, codeword_bits(p, len), e));
    for (Search search : {bch_list_decode_single, bch_list_decode_pair}) {
      const Found f = run(search, w, len, p, {1, 2, 3});
      EXPECT_EQ(f.rc, 0);
      EXPECT_TRUE(stats_zero(f.stats));
      EXPECT_TRUE(std::all_of(f.buffer.begin(), f.buffer.end(), [](uint8_t x) { return x == 0xa5; }));
    }
  }
}

TEST(BchListDecode, CapacityZeroAndAboveTheCap) {
  std::mt19937_64 rng(40);
  const BchPoly* p = poly(0x0001);
  const uint64_t len = 8;
  const Bytes word = encode_chunk(p, random_bytes(rng, len));
  const Bytes bad = with_flips(word, refused_errors(rng, p, word, len, 3));
  // Capacity 0 returns before the first trial, which is why the statistics stay zero although the
  // word could be searched.
  const Found none = run(bch_list_decode_pair, bad, len, p, {}, -1.0, 0);
  EXPECT_EQ(none.rc, 0);
  EXPECT_TRUE(stats_zero(none.stats));
  const Found wide = run(bch_list_decode_pair, bad, len, p, {}, -1.0, 100);
  // The limit is 64 candidates whatever the capacity. The room for the other 36 must keep its fill
  // value.
  ASSERT_EQ(wide.rc, 64);
  expect_genuine(wide, bad, p, len, 3);
  EXPECT_TRUE(std::all_of(wide.buffer.begin() + 64 * len, wide.buffer.end(),
                          [](uint8_t x) { return x == 0xa5; }));
  // A smaller capacity cuts the same sequence short, so the ten results must equal the first ten
  // of the longer run.
  const Found some = run(bch_list_decode_pair, bad, len, p, {}, -1.0, 10);
  ASSERT_EQ(some.rc, 10);
  EXPECT_TRUE(std::equal(some.cands.begin(), some.cands.end(), wide.cands.begin()));
}

TEST(BchListDecode, EmptyWordStoresAtMostOneCandidate) {
  const BchPoly* p = poly(0x0002);  // 14 parity bits, no data
  // The two zero bytes are the codeword of empty data, and three flips are t + 1 errors for this
  // code. With no data bytes, candidates cannot differ, so duplicates are what limits the count to
  // one.
  const Bytes bad = with_flips(Bytes(2, 0), {0, 6, 11});
  const Found f = run(bch_list_decode_single, bad, 0, p, {});
  EXPECT_EQ(f.rc, 1);
  EXPECT_GT(f.stats.decoded, 1);  // three trials reach the codeword, one is kept
}

TEST(BchListDecode, Deadlines) {
  std::mt19937_64 rng(41);
  const BchPoly* p = poly(0x0007);
  const uint64_t len = 8, N = codeword_bits(p, len);
  const Bytes data = random_bytes(rng, len);
  const auto errs = refused_errors(rng, p, encode_chunk(p, data), len, p->t + 1);
  const Bytes bad = with_flips(encode_chunk(p, data), errs);
  struct Case {
    Search search;
    std::vector<uint64_t> suspects;
    int trials;
  };
  // A deadline of 0.0 has already passed, but it is tested between trials: a suspect list still
  // gets its first usable trial. A suspect outside the word is skipped without counting as one.
  const Case cases[] = {
      {bch_list_decode_single, {N + 1, errs[0], errs[1]}, 1},  // first suspect inside the word
      {bch_list_decode_single, {}, 1},                         // position 0 of the sweep
      {bch_list_decode_pair, {errs[0], N + 2, errs[1], errs[2]}, 1},
      {bch_list_decode_pair, {}, 0},  // the sweep stops at (0, 0), which is not tried
  };
  for (const Case& c : cases) {
    const Found f = run(c.search, bad, len, p, c.suspects, 0.0);
    EXPECT_EQ(f.stats.timed_out, 1);
    EXPECT_EQ(f.stats.trials, c.trials);
    EXPECT_EQ(f.stats.candidates, f.rc);
  }
  // The one trial made before the stop forces a true error, so the answer is found even with no
  // time left. This is why the likeliest suspects belong at the front of the list.
  const Found suspect_hit = run(bch_list_decode_single, bad, len, p, {errs[0]}, 0.0);
  ASSERT_EQ(suspect_hit.rc, 1);
  EXPECT_EQ(suspect_hit.cands[0], data);
  // A negative deadline never stops the search, nor does a distant one.
  for (double deadline : {-1.0, monotonic_seconds() + 3600.0}) {
    const Found f = run(bch_list_decode_single, bad, len, p, {}, deadline);
    EXPECT_EQ(f.stats.timed_out, 0);
    EXPECT_EQ(f.stats.trials, int(N));
  }
}

TEST(BchListDecode, RefusedArguments) {
  const BchPoly* p = poly(0x0002);
  std::mt19937_64 rng(42);
  const Bytes word = encode_chunk(p, Bytes{1, 2, 3});
  const Bytes bad = with_flips(word, refused_errors(rng, p, word, 3, 3));
  // Room for the full cap of 64 candidates of 3 bytes.
  uint8_t out[64 * 3];
  for (Search search : {bch_list_decode_single, bch_list_decode_pair}) {
    BchTrialStats st{5, 5, 5, 5, 5};
    EXPECT_EQ(search(bad.data(), bad.size(), 3, nullptr, out, 4, nullptr, 0, &st, -1), -1);
    // Statistics are cleared before the arguments are refused, so a caller does not read values
    // from an earlier call.
    EXPECT_TRUE(stats_zero(st));
    st = BchTrialStats{5, 5, 5, 5, 5};
    EXPECT_EQ(search(bad.data(), bad.size(), 3, p, nullptr, 4, nullptr, 0, &st, -1), -1);
    EXPECT_TRUE(stats_zero(st));
    EXPECT_EQ(search(nullptr, bad.size(), 3, p, out, 4, nullptr, 0, &st, -1), -1);
    EXPECT_EQ(search(bad.data(), bad.size() - 1, 3, p, out, 4, nullptr, 0, &st, -1), -1);
    // A negative capacity counts as no room and gives 0, unlike the refusals above.
    EXPECT_EQ(search(bad.data(), bad.size(), 3, p, out, -2, nullptr, 0, &st, -1), 0);
    // Statistics are optional.
    EXPECT_GE(search(bad.data(), bad.size(), 3, p, out, 64, nullptr, 0, nullptr, -1), 1);
  }
}

TEST(MonotonicSeconds, NeverGoesBack) {
  const double a = monotonic_seconds();
  const double b = monotonic_seconds();
  // The deadline test relies on this: 0.0 must lie in the past, while negative values mean no
  // deadline. Two quick readings may be equal, hence GE below.
  EXPECT_GT(a, 0.0);
  EXPECT_GE(b, a);
}

}  // namespace
