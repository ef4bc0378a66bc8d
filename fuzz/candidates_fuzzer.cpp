// The decoders beyond t over codes of small m (7..10): error location,
// codeword and blob candidates, suspect positions, and the trial-flip list
// searches under a deadline of a few milliseconds.  Words are either taken
// from the input or encoded from it with chosen bits inverted.  Properties:
// counts within their caps, candidates distinct, every codeword candidate
// and list candidate a codeword of the code near the received word (within
// t + 1 or t + 2 flips for the searches), located positions ascending inside
// the word, and exact results when no more than t bits were inverted.
#include <algorithm>
#include <set>

#include "bch/candidates.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/list_decode.h"
#include "bch/registry.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::Bytes;

const std::vector<const BchPoly*>& small_codes() {
  static const std::vector<const BchPoly*> codes = [] {
    std::vector<const BchPoly*> v;
    for (const BchPoly& p : PolyRegistry)
      if (p.m <= 10) v.push_back(&p);
    return v;
  }();
  return codes;
}

void check_distinct(const uint8_t* items, int count, uint64_t len, const char* what) {
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j)
      FUZZ_CHECK(len == 0 ? count <= 1 : std::memcmp(items + i * len, items + j * len, len) != 0,
                 "%s %d and %d are equal", what, i, j);
}

// Distance in codeword bits between `word` and the codeword of `chunk`.
uint64_t distance_to_codeword(const uint8_t* word, const uint8_t* chunk, uint64_t s,
                              const BchPoly* poly) {
  Bytes cw(s + bch_parity_bytes(poly));
  FUZZ_CHECK(bch_encode_codeword(chunk, s, poly, cw.data()) == 0, "encoding a candidate failed");
  return fuzz::bit_distance(word, cw.data(), 8 * s + poly->parity_bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in{data, size};
  const uint8_t mode = in.u8();
  const BchPoly* poly = small_codes()[in.u8() % small_codes().size()];
  const uint64_t k = bch_data_bytes(poly);
  const uint64_t pb = bch_parity_bytes(poly);
  const uint64_t s = in.u8() % (k + 1);
  const uint64_t N = 8 * s + poly->parity_bits;
  const int max = in.u8() % 20;

  Bytes word;
  std::set<uint64_t> flipped;
  Bytes original;
  if (mode & 1) {
    const int flips = in.u8() % (2 * poly->t + 4);
    std::vector<uint64_t> picks;
    for (int i = 0; i < flips; ++i) picks.push_back(in.u16() % N);
    original = in.take(s);
    original.resize(s, 0x33);
    word.resize(s + pb);
    FUZZ_CHECK(bch_encode_codeword(original.data(), s, poly, word.data()) == 0, "encoding failed");
    for (uint64_t q : picks)
      if (flipped.insert(q).second) word[q / 8] ^= static_cast<uint8_t>(0x80u >> (q % 8));
  } else {
    word = in.take(s + pb);
    word.resize(s + pb, 0);
  }
  const bool known = (mode & 1) && flipped.size() <= poly->t;

  // Error location.
  uint64_t located[BCH_MAX_LOCATED];
  const int nloc = bch_locate_errors(word.data(), word.size(), s, poly, located);
  FUZZ_CHECK(nloc >= -1 && nloc <= BCH_MAX_LOCATED, "bch_locate_errors gave %d", nloc);
  for (int i = 0; i < nloc; ++i) {
    FUZZ_CHECK(located[i] < N, "located position %llu outside %llu bits",
               static_cast<unsigned long long>(located[i]), static_cast<unsigned long long>(N));
    FUZZ_CHECK(i == 0 || located[i - 1] < located[i], "located positions not ascending");
  }
  if (known) {
    FUZZ_CHECK(nloc == static_cast<int>(flipped.size()), "located %d of %zu errors", nloc,
               flipped.size());
    FUZZ_CHECK(std::equal(flipped.begin(), flipped.end(), located), "located other positions");
  }
  FUZZ_CHECK(bch_locate_errors(word.data(), word.size() + 1, s, poly, located) == -1,
             "a wrong size was located");

  // Codeword candidates.
  Bytes cands(16 * std::max<uint64_t>(s, 1) + 1);
  const int nc = bch_codeword_candidates(word.data(), word.size(), s, poly, cands.data(), max);
  FUZZ_CHECK(nc >= 0 && nc <= std::min(max, BCH_MAX_CANDIDATES), "%d codeword candidates, max %d",
             nc, max);
  check_distinct(cands.data(), nc, s, "codeword candidates");
  for (int i = 0; i < nc; ++i) {
    const uint64_t d = distance_to_codeword(word.data(), cands.data() + i * s, s, poly);
    FUZZ_CHECK(d <= static_cast<uint64_t>(BCH_MAX_LOCATED + poly->t), "candidate %d is %llu away", i,
               static_cast<unsigned long long>(d));
  }
  if (known && !flipped.empty() && max > 0) {
    FUZZ_CHECK(nc >= 1 && std::equal(original.begin(), original.end(), cands.begin()),
               "candidate 0 is not the corrected data");
  }

  // Suspects.
  uint64_t suspects[80];
  const int ns = bch_suspect_positions(word.data(), word.size(), s, poly, suspects, max * 4);
  FUZZ_CHECK(ns >= 0 && ns <= max * 4, "%d suspects for a maximum of %d", ns, max * 4);
  for (int i = 0; i < ns; ++i) {
    FUZZ_CHECK(suspects[i] < N, "suspect outside the word");
    for (int j = 0; j < i; ++j) FUZZ_CHECK(suspects[i] != suspects[j], "suspect repeated");
  }

  // Blob candidates: the word as a protected blob of s bytes (one codeword).
  const int nb = bch_blob_candidates(word.data(), word.size(), s, poly, cands.data(), max);
  FUZZ_CHECK(nb >= 0 && nb <= std::min(max, BCH_MAX_CANDIDATES), "%d blob candidates", nb);
  check_distinct(cands.data(), nb, s, "blob candidates");

  // The list searches, under a short deadline.
  const bool ordinary = bch_decode_codeword(word.data(), word.size(), s, poly, cands.data(), nullptr) == 0;
  const int cap = 1 + in.u8() % 8;
  Bytes list(static_cast<size_t>(cap) * std::max<uint64_t>(s, 1) + 1);
  for (int pair = 0; pair < 2; ++pair) {
    BchTrialStats stats{};
    const double deadline = monotonic_seconds() + 0.001;
    const int n = pair ? bch_list_decode_pair(word.data(), word.size(), s, poly, list.data(), cap,
                                              suspects, ns, &stats, deadline)
                       : bch_list_decode_single(word.data(), word.size(), s, poly, list.data(),
                                                cap, suspects, ns, &stats, deadline);
    FUZZ_CHECK(n >= 0 && n <= cap, "%d list candidates, cap %d", n, cap);
    FUZZ_CHECK(stats.candidates == n, "stats count %d, result %d", stats.candidates, n);
    if (ordinary) FUZZ_CHECK(n == 0, "a search of an ordinarily decodable word found %d", n);
    check_distinct(list.data(), n, s, "list candidates");
    for (int i = 0; i < n; ++i) {
      const uint64_t d = distance_to_codeword(word.data(), list.data() + i * s, s, poly);
      FUZZ_CHECK(d <= poly->t + 1u + pair, "list candidate %d is %llu flips away (t=%u)", i,
                 static_cast<unsigned long long>(d), unsigned{poly->t});
    }
  }
  return 0;
}
