// Trial-flip list decoding: a search just beyond the correction radius t.
// One bit (or a pair of bits) is inverted by force, the syndromes are
// adjusted for it by XOR instead of being recomputed over the word, and the
// Berlekamp-Massey step is asked for a locator of degree L <= t.  Before the
// Chien search over all N positions is paid for, a split test checks that the
// locator has L distinct roots in GF(2^m): a monic sigma of degree L splits
// into distinct linear factors exactly when it divides x^(2^m) - x, which is
// decided by m squarings of x modulo sigma.  Every trial that ends in a valid
// codeword yields a candidate; distinct candidates are collected up to a cap
// under a monotonic deadline.  This is the classical "flip and decode" (Chase
// style) search with the syndrome update trick that makes a trial cost 2t
// XORs plus one Berlekamp-Massey run.
#include "bch/list_decode.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bch/decoder.h"
#include "bch/owned.h"
#include "bch/registry.h"

namespace {

using bch_detail::alloc_array;
using bch_detail::EncoderOwner;
using bch_detail::flip_bit;
using bch_detail::matches_chunk;
using bch_detail::Owned;

// Product through the log/exp tables, which exist for every m (for m > 16
// gf_mul computes the same product bit-serially, much more slowly).
inline uint32_t tmul(uint32_t a, uint32_t b, const GaloisField* f) {
  if (a == 0 || b == 0) return 0;
  uint64_t e = uint64_t(f->log[a]) + f->log[b];
  if (e >= f->n) e -= f->n;
  return f->exp[e];
}

// Logarithms of the flip syndromes of bit k: (j (N-1-k)) mod n for j = 1..2t,
// stored at index j - 1.  The flip syndrome itself is exp[] of that.
void flip_logs(uint64_t k, uint64_t N, uint32_t n, int count, uint64_t* logs) {
  const uint64_t e = (N - 1 - k) % n;
  for (int j = 1; j <= count; ++j) logs[j - 1] = (uint64_t(j) * e) % n;
}

void xor_flip(uint32_t* syn, const uint64_t* logs, int count, const GaloisField* f) {
  for (int i = 0; i < count; ++i) syn[i] ^= f->exp[logs[i]];
}

// Moves the flip syndromes of bit k to those of bit k + 1: multiplies
// syndrome j by alpha^-j, i.e. lowers its logarithm by j.
void step_flip_logs(uint64_t* logs, int count, uint32_t n) {
  for (int j = 1; j <= count; ++j) {
    const uint64_t d = uint64_t(j) % n;
    logs[j - 1] = logs[j - 1] >= d ? logs[j - 1] - d : logs[j - 1] + n - d;
  }
}

// Appends the len bytes of cand to the buffer unless they are already there.
void store_candidate(uint8_t* cands, int32_t& count, uint64_t len, const uint8_t* cand) {
  for (int32_t i = 0; i < count; ++i)
    if (std::memcmp(cands + uint64_t(i) * len, cand, len) == 0) return;
  if (len > 0) std::memcpy(cands + uint64_t(count) * len, cand, len);
  ++count;
}

bool past(double deadline) { return deadline >= 0 && monotonic_seconds() > deadline; }

// Everything a search holds for its whole run.
struct Search {
  EncoderOwner encoder;
  GaloisField* field = nullptr;
  Owned<uint32_t> syndromes;
  Owned<uint8_t> scratch;      // one candidate, len bytes (1 when len = 0)
  Owned<uint64_t> sorted;      // in-range suspects, ascending, for lookups
  int32_t sorted_count = 0;
  uint64_t N = 0;
  int nsyn = 0;                // 2t

  bool suspected(uint64_t k) const {
    return std::binary_search(sorted.get(), sorted.get() + sorted_count, k);
  }
};

// Steps shared by both searches: argument checks, preparation, work memory.
// Returns 0 to go on searching, 1 for "nothing to search" (result 0), -1.
int begin_search(const uint8_t* codeword, uint64_t size, uint64_t len, const BchPoly* poly,
                 const uint64_t* suspects, int32_t suspect_count, Search& s) {
  BchEncoder* enc = nullptr;
  uint32_t* syn = nullptr;
  const int rc = bch_prepare_trials(codeword, size, len, poly, &enc, &s.field, &syn);
  if (rc != 0) return rc;
  s.encoder.reset(enc);
  s.syndromes.reset(syn);
  s.N = 8 * len + poly->parity_bits;
  s.nsyn = 2 * poly->t;
  s.scratch = alloc_array<uint8_t>(len);
  const int32_t listed = suspects != nullptr && suspect_count > 0 ? suspect_count : 0;
  s.sorted = alloc_array<uint64_t>(uint64_t(listed));
  if (!s.scratch || !s.sorted) return -1;
  for (int32_t i = 0; i < listed; ++i)
    if (suspects[i] < s.N) s.sorted[s.sorted_count++] = suspects[i];
  std::sort(s.sorted.get(), s.sorted.get() + s.sorted_count);
  return 0;
}

// The start of both searches: clears the statistics, then -1 for a null
// argument or a failed preparation, 0 when there is nothing to search (a
// capacity below 1, or a word that ordinary decoding handles), 1 to search.
int open_search(const uint8_t* codeword, uint64_t size, uint64_t len, const BchPoly* poly,
                const uint8_t* candidates, int32_t capacity, const uint64_t* suspects,
                int32_t suspect_count, BchTrialStats* st, Search& s) {
  *st = BchTrialStats{};
  if (poly == nullptr || candidates == nullptr || codeword == nullptr) return -1;
  if (capacity < 1) return 0;
  const int rc = begin_search(codeword, size, len, poly, suspects, suspect_count, s);
  if (rc < 0) return -1;
  return rc == 1 ? 0 : 1;
}

}  // namespace

double monotonic_seconds() {
  timespec ts;
  // An unreadable clock reads 0, so that a deadline in the future never
  // expires because of it.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0.0;
  const uint64_t freq = 1000000000u;
  const uint64_t ticks = uint64_t(ts.tv_sec) * freq + uint64_t(ts.tv_nsec);
  return double(ticks / freq) + double((ticks % freq) * 1000000000u / freq) / 1e9;
}

int bch_compute_syndromes(const uint8_t* codeword, uint64_t size, uint64_t len, const BchPoly* poly,
                          uint32_t* syndromes) {
  if (poly == nullptr || syndromes == nullptr || codeword == nullptr) return -1;
  if (!matches_chunk(size, len, bch_parity_bytes(poly))) return -1;
  EncoderOwner enc(bch_encoder_new(poly));
  if (!enc) return -1;
  const GaloisField* field = gf_field_get(poly->m);
  if (field == nullptr) return -1;
  return bch_syndromes(codeword, size, len, poly->m, poly->t, poly->parity_bits, enc.get(), field,
                       syndromes);
}

int bch_prepare_trials(const uint8_t* codeword, uint64_t size, uint64_t len, const BchPoly* poly,
                       BchEncoder** encoder, GaloisField** field, uint32_t** syndromes) {
  if (encoder) *encoder = nullptr;
  if (field) *field = nullptr;
  if (syndromes) *syndromes = nullptr;
  if (codeword == nullptr || poly == nullptr || !encoder || !field || !syndromes) return -1;
  if (!matches_chunk(size, len, bch_parity_bytes(poly))) return -1;
  {
    Owned<uint8_t> scratch = alloc_array<uint8_t>(len);
    if (!scratch) return -1;
    if (bch_decode_codeword(codeword, size, len, poly, scratch.get(), nullptr) == 0) return 1;
  }
  EncoderOwner enc(bch_encoder_new(poly));
  GaloisField* f = gf_field_get(poly->m);
  Owned<uint32_t> syn = alloc_array<uint32_t>(std::max(2 * int(poly->t), 1));
  if (!enc || f == nullptr || !syn) return -1;
  const int rc =
      bch_syndromes(codeword, size, len, poly->m, poly->t, poly->parity_bits, enc.get(), f, syn.get());
  if (rc != 0) return rc;
  *encoder = enc.release();
  *field = f;
  *syndromes = syn.release();
  return 0;
}

int bch_decode_with_flips(const uint32_t* syndromes, const uint8_t* codeword, uint64_t size,
                          uint64_t len, int m, int t, int p, const uint64_t* forced, int forced_count,
                          const GaloisField* field, const BchEncoder* encoder, uint8_t* out,
                          BchTrialStats* stats) {
  BchTrialStats discard{};
  BchTrialStats* st = stats ? stats : &discard;
  const uint64_t N = 8 * len + uint64_t(p);
  if (syndromes == nullptr || codeword == nullptr || field == nullptr || encoder == nullptr ||
      forced == nullptr || forced_count < 1 || forced_count > 2 || t < 0 || t > BCH_MAX_T)
    return 0;
  for (int i = 0; i < forced_count; ++i)
    if (forced[i] >= N) return 0;

  uint32_t sigma[BCH_LOCATOR_SIZE] = {1};
  const int L = t == 0 ? 0 : bch_find_error_locator(syndromes, t, field->prim, m, sigma);
  ++st->trials;
  if (L > t || L < 0) return 0;

  const uint32_t n = field->n;
  if (L >= 1) {
    // A top coefficient of zero means fewer than L roots: no candidate, and
    // such a locator is not counted as split.
    if (sigma[L] == 0) return 0;
    const uint32_t inv = field->exp[(n - field->log[sigma[L]]) % n];
    for (int i = 0; i <= L; ++i) sigma[i] = tmul(sigma[i], inv, field);
  }

  if (L >= 2) {
    // Split test: x^(2^m) mod sigma must come back to x.  Squaring maps the
    // coefficient a at degree i to a^2 at degree 2i; degrees 2L-2 .. L are
    // then cleared by subtracting multiples of the monic sigma.
    uint32_t P[BCH_LOCATOR_SIZE] = {0, 1};
    uint32_t Q[2 * BCH_LOCATOR_SIZE];
    for (int round = 0; round < m; ++round) {
      std::fill(Q, Q + 2 * L - 1, 0u);
      for (int i = 0; i < L; ++i) Q[2 * i] = tmul(P[i], P[i], field);
      for (int d = 2 * L - 2; d >= L; --d) {
        const uint32_t c = Q[d];
        if (c == 0) continue;
        for (int i = 0; i <= L; ++i) Q[d - L + i] ^= tmul(c, sigma[i], field);
      }
      std::copy(Q, Q + L, P);
    }
    if (P[1] != 1) return 0;
    if (P[0] != 0) return 0;
    for (int i = 2; i < L; ++i)
      if (P[i] != 0) return 0;
  }
  ++st->split_locators;

  // Chien search on the normalised locator, recording the roots.
  uint64_t roots[BCH_LOCATOR_SIZE];
  const int found = L >= 1 ? bch_detail::record_roots(sigma, L, N, field, roots) : 0;
  if (found < L) return 0;

  Owned<uint8_t> copy = alloc_array<uint8_t>(size);
  Owned<uint8_t> reg = alloc_array<uint8_t>(uint64_t(encoder->parity_bytes));
  if (!copy || !reg) return 0;
  std::memcpy(copy.get(), codeword, size);
  for (int i = 0; i < forced_count; ++i) flip_bit(copy.get(), forced[i]);
  for (int i = 0; i < found; ++i) flip_bit(copy.get(), roots[i]);
  bch_codeword_remainder(copy.get(), len, copy.get() + len, encoder, reg.get());
  for (int i = 0; i < encoder->parity_bytes; ++i)
    if (reg[i] != 0) return 0;
  ++st->decoded;
  if (len > 0) std::memcpy(out, copy.get(), len);
  return 1;
}

int bch_list_decode_single(const uint8_t* codeword, uint64_t size, uint64_t len, const BchPoly* poly,
                           uint8_t* candidates, int32_t capacity, const uint64_t* suspects,
                           int32_t suspect_count, BchTrialStats* stats, double deadline) {
  BchTrialStats discard{};
  BchTrialStats* st = stats ? stats : &discard;
  Search s;
  const int rc = open_search(codeword, size, len, poly, candidates, capacity, suspects,
                             suspect_count, st, s);
  if (rc <= 0) return rc;

  const int32_t cap = std::min(capacity, int32_t(BCH_MAX_LIST_CANDIDATES));
  const int t = poly->t, m = poly->m, p = poly->parity_bits;
  const GaloisField* f = s.field;
  int32_t count = 0;
  uint32_t trial_syn[BCH_MAX_SYNDROMES];
  uint64_t logs[BCH_MAX_SYNDROMES];

  auto trial = [&](const uint64_t* forced, int nforced) {
    if (bch_decode_with_flips(trial_syn, codeword, size, len, m, t, p, forced, nforced, f,
                              s.encoder.get(), s.scratch.get(), st) == 1)
      store_candidate(candidates, count, len, s.scratch.get());
  };

  bool stop = false;
  if (suspects != nullptr && suspect_count > 0) {
    for (int32_t i = 0; i < suspect_count && count < cap; ++i) {
      const uint64_t k = suspects[i];
      if (k >= s.N) continue;
      std::copy(s.syndromes.get(), s.syndromes.get() + s.nsyn, trial_syn);
      flip_logs(k, s.N, f->n, s.nsyn, logs);
      xor_flip(trial_syn, logs, s.nsyn, f);
      trial(&k, 1);
      if (past(deadline)) {
        st->timed_out = 1;
        stop = true;
        break;
      }
    }
  }

  if (!stop) {
    // logs walks through the flip syndromes of bits 0, 1, ..., N - 1.
    flip_logs(0, s.N, f->n, s.nsyn, logs);
    for (uint64_t k = 0; k < s.N && count < cap; ++k) {
      if (!s.suspected(k)) {
        std::copy(s.syndromes.get(), s.syndromes.get() + s.nsyn, trial_syn);
        xor_flip(trial_syn, logs, s.nsyn, f);
        trial(&k, 1);
      }
      step_flip_logs(logs, s.nsyn, f->n);
      if (k % 256 == 0 && past(deadline)) {
        st->timed_out = 1;
        break;
      }
    }
  }
  st->candidates = count;
  return count;
}

int bch_list_decode_pair(const uint8_t* codeword, uint64_t size, uint64_t len, const BchPoly* poly,
                         uint8_t* candidates, int32_t capacity, const uint64_t* suspects,
                         int32_t suspect_count, BchTrialStats* stats, double deadline) {
  BchTrialStats discard{};
  BchTrialStats* st = stats ? stats : &discard;
  Search s;
  const int rc = open_search(codeword, size, len, poly, candidates, capacity, suspects,
                             suspect_count, st, s);
  if (rc <= 0) return rc;
  const int32_t listed = suspects != nullptr && suspect_count > 0 ? suspect_count : 0;

  const int32_t cap = std::min(capacity, int32_t(BCH_MAX_LIST_CANDIDATES));
  const int t = poly->t, m = poly->m, p = poly->parity_bits;
  const GaloisField* f = s.field;
  int32_t count = 0;
  uint32_t trial_syn[BCH_MAX_SYNDROMES];
  uint32_t first_syn[BCH_MAX_SYNDROMES];
  uint64_t logs[BCH_MAX_SYNDROMES];

  auto trial = [&](uint64_t a, uint64_t b) {
    const uint64_t forced[2] = {a, b};
    if (bch_decode_with_flips(trial_syn, codeword, size, len, m, t, p, forced, 2, f,
                              s.encoder.get(), s.scratch.get(), st) == 1)
      store_candidate(candidates, count, len, s.scratch.get());
  };
  auto finish = [&]() {
    st->candidates = count;
    return count;
  };

  // Every pair of listed positions, in list order.
  for (int32_t i = 0; i < listed && count < cap; ++i) {
    if (suspects[i] >= s.N) continue;
    std::copy(s.syndromes.get(), s.syndromes.get() + s.nsyn, first_syn);
    flip_logs(suspects[i], s.N, f->n, s.nsyn, logs);
    xor_flip(first_syn, logs, s.nsyn, f);
    for (int32_t j = i + 1; j < listed && count < cap; ++j) {
      if (suspects[j] >= s.N) continue;
      std::copy(first_syn, first_syn + s.nsyn, trial_syn);
      flip_logs(suspects[j], s.N, f->n, s.nsyn, logs);
      xor_flip(trial_syn, logs, s.nsyn, f);
      trial(suspects[i], suspects[j]);
      if (past(deadline)) {
        st->timed_out = 1;
        return finish();
      }
    }
  }

  // First positions: the listed ones (repeats kept), topped up with the
  // lowest unlisted positions; every position below `covered_below` is in it.
  constexpr int kFirstMax = 128;
  uint64_t first[kFirstMax];
  int nfirst = 0;
  for (int32_t i = 0; i < listed && nfirst < kFirstMax; ++i)
    if (suspects[i] < s.N) first[nfirst++] = suspects[i];
  uint64_t covered_below = 0;
  if (nfirst < kFirstMax) {
    uint64_t q = 0;
    for (; q < s.N && nfirst < kFirstMax; ++q)
      if (std::find(first, first + nfirst, q) == first + nfirst) first[nfirst++] = q;
    covered_below = q;
  }

  for (int fi = 0; fi < nfirst && count < cap; ++fi) {
    const uint64_t fpos = first[fi];
    std::copy(s.syndromes.get(), s.syndromes.get() + s.nsyn, first_syn);
    flip_logs(fpos, s.N, f->n, s.nsyn, logs);
    xor_flip(first_syn, logs, s.nsyn, f);
    flip_logs(0, s.N, f->n, s.nsyn, logs);
    for (uint64_t q = 0; q < s.N && count < cap; ++q) {
      // A second position that is itself a first position is paired only
      // with the first positions below it, so each such pair runs once.
      const bool covered = q < covered_below || s.suspected(q);
      if (q != fpos && (!covered || q > fpos)) {
        std::copy(first_syn, first_syn + s.nsyn, trial_syn);
        xor_flip(trial_syn, logs, s.nsyn, f);
        trial(fpos, q);
      }
      step_flip_logs(logs, s.nsyn, f->n);
      if (q % 256 == 0 && past(deadline)) {
        st->timed_out = 1;
        return finish();
      }
    }
  }
  return finish();
}
