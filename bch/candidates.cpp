// Candidate decoding beyond t.  A codeword with more than t bit errors makes
// the ordinary decoder fail or miscorrect, but its Berlekamp-Massey locator
// still points near the damage.  Here the locator may have any degree up to
// 32: its roots (Chien search) are taken as error positions without being
// corrected.  A two-pass trial flips those positions and locates once more;
// when the second pass is within t, the symmetric difference of both position
// sets is a repair.  Then single-bit variants at the positions the second
// pass found (or next to those of the first) go through the ordinary decoder.
// Every distinct codeword reached is a candidate; the caller's own checks
// (CRC-16, digest) decide which one, if any, is right.  This is a small
// list-decoding heuristic on top of the classical syndrome / Berlekamp-Massey
// / Chien decoding chain, cheap because it tries at most 2t + 2 variants.
#include "bch/candidates.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/gf.h"
#include "bch/owned.h"

namespace {

using bch_detail::alloc_array;
using bch_detail::EncoderOwner;
using bch_detail::flip_bit;
using bch_detail::matches_chunk;
using bch_detail::Owned;

// True when the s data bytes and the parity after them form a codeword.
bool is_codeword(const uint8_t* word, uint64_t s, const BchEncoder* enc, uint8_t* reg) {
  bch_codeword_remainder(word, s, word + s, enc, reg);
  for (int i = 0; i < enc->parity_bytes; ++i)
    if (reg[i] != 0) return false;
  return true;
}

bool contains(const uint64_t* list, int count, uint64_t q) {
  return std::find(list, list + count, q) != list + count;
}

// Whether the len bytes at cand equal one of the first count slots of out.
bool already_stored(const uint8_t* out, int count, uint64_t len, const uint8_t* cand) {
  for (int i = 0; i < count; ++i)
    if (std::memcmp(out + uint64_t(i) * len, cand, len) == 0) return true;
  return false;
}

}  // namespace

int bch_locate_errors(const uint8_t* codeword, uint64_t size, uint64_t s, const BchPoly* poly,
                      uint64_t* positions) {
  if (codeword == nullptr || poly == nullptr || positions == nullptr) return -1;
  const uint32_t pb = bch_parity_bytes(poly);
  if (!matches_chunk(size, s, pb)) return -1;
  EncoderOwner enc(bch_encoder_new(poly));
  Owned<uint8_t> reg = alloc_array<uint8_t>(pb);
  if (!enc || !reg) return -1;
  if (is_codeword(codeword, s, enc.get(), reg.get())) return 0;

  const GaloisField* field = gf_field_get(poly->m);
  if (field == nullptr) return -1;
  uint32_t syn[BCH_MAX_SYNDROMES];
  const int rc = bch_syndromes(codeword, size, s, poly->m, poly->t, poly->parity_bits, enc.get(),
                               field, syn);
  if (rc == 1) return 0;
  if (rc != 0) return -1;
  uint32_t sigma[BCH_LOCATOR_SIZE];
  const int lambda = bch_find_error_locator(syn, poly->t, field->prim, poly->m, sigma);
  if (lambda < 1 || lambda > BCH_MAX_LOCATED) return -1;

  // Chien search over the N positions of the (shortened) word.
  const uint64_t N = 8 * s + poly->parity_bits;
  const int found = bch_detail::record_roots(sigma, lambda, N, field, positions);
  return found > 0 ? found : -1;
}

int bch_codeword_candidates(const uint8_t* codeword, uint64_t size, uint64_t s, const BchPoly* poly,
                            uint8_t* out, int max) {
  if (max <= 0) return 0;
  const int cap = std::min(max, BCH_MAX_CANDIDATES);
  if (codeword == nullptr || poly == nullptr || out == nullptr) return -1;
  const uint32_t pb = bch_parity_bytes(poly);
  if (!matches_chunk(size, s, pb)) return -1;
  EncoderOwner enc(bch_encoder_new(poly));
  Owned<uint8_t> reg = alloc_array<uint8_t>(pb);
  if (!enc || !reg) return -1;

  uint64_t first_pos[BCH_MAX_LOCATED];
  uint64_t second_pos[BCH_MAX_LOCATED];
  const int first = bch_locate_errors(codeword, size, s, poly, first_pos);
  if (first <= 0) return 0;

  const int t = poly->t;
  const uint64_t N = 8 * s + poly->parity_bits;
  int count = 0;

  // Two-pass trial: flip what the first pass located and locate again.
  Owned<uint8_t> work = alloc_array<uint8_t>(size);
  int second = -1;
  if (work) {
    std::memcpy(work.get(), codeword, size);
    for (int i = 0; i < first; ++i) flip_bit(work.get(), first_pos[i]);
    second = bch_locate_errors(work.get(), size, s, poly, second_pos);
    if (second >= 0 && second <= t) {
      // The flip set is the symmetric difference of both position lists
      // (each list holds distinct positions), so flipping the first list and
      // then the second list in a fresh copy produces the same word.
      std::memcpy(work.get(), codeword, size);
      for (int i = 0; i < first; ++i) flip_bit(work.get(), first_pos[i]);
      for (int i = 0; i < second; ++i) flip_bit(work.get(), second_pos[i]);
      if (is_codeword(work.get(), s, enc.get(), reg.get())) {
        std::memcpy(out, work.get(), s);
        count = 1;
      }
    }
  }

  // Trial positions: what the second pass pointed at, or else the neighbours
  // of what the first pass pointed at.
  const int limit = 2 * t + 2;
  uint64_t trial[2 * BCH_MAX_T + 2];
  int trials = 0;
  if (second > 0) {
    trials = std::min(second, limit);
    std::copy(second_pos, second_pos + trials, trial);
  } else {
    for (int i = 0; i < first && trials < limit; ++i) {
      const uint64_t p = first_pos[i];
      if (p > 0) trial[trials++] = p - 1;
      if (trials < limit && p + 1 < N) trial[trials++] = p + 1;
    }
  }
  if (trials == 0) return count;

  // Drop repeats: a later copy of an entry is overwritten by the current last
  // entry and the list shrinks; the overwritten slot is examined again.
  for (int i = 0; i < trials; ++i) {
    int j = i + 1;
    while (j < trials) {
      if (trial[j] == trial[i]) {
        trial[j] = trial[trials - 1];
        --trials;
      } else {
        ++j;
      }
    }
  }
  if (count == cap || !work) return count;

  for (int i = 0; i < trials && count < cap; ++i) {
    std::memcpy(work.get(), codeword, size);
    flip_bit(work.get(), trial[i]);
    uint8_t* slot = out + uint64_t(count) * s;
    if (bch_decode_codeword(work.get(), size, s, poly, slot, nullptr) == 0 &&
        !already_stored(out, count, s, slot))
      ++count;
  }
  return count;
}

int bch_blob_candidates(const uint8_t* in, uint64_t size, uint64_t L, const BchPoly* poly,
                        uint8_t* out, int max) {
  if (max <= 0) return 0;
  const int cap = std::min(max, BCH_MAX_CANDIDATES);
  if (in == nullptr || poly == nullptr || out == nullptr) return -1;
  const uint64_t pb = bch_parity_bytes(poly);
  if (L == 0) {
    if (size != pb) return -1;
    return bch_codeword_candidates(in, size, 0, poly, out, cap);
  }

  struct Chunk {
    uint64_t data_off;    // offset of its data in the blob
    uint64_t data_len;    // s
    uint64_t stored_off;  // offset of its codeword in the protected bytes
    bool present;         // the codeword lies within the input
    bool clean;           // already a codeword: nothing to search
    bool decoded;         // the ordinary decoder accepted it
  };
  const uint64_t k = bch_data_bytes(poly);
  const uint64_t chunks = (L + k - 1) / k;
  Owned<uint8_t> base = alloc_array<uint8_t>(L);
  Owned<Chunk> chunk = alloc_array<Chunk>(chunks);
  EncoderOwner enc(bch_encoder_new(poly));
  Owned<uint8_t> reg = alloc_array<uint8_t>(pb);
  if (!base || !chunk || !enc || !reg) return -1;

  // First pass: the ordinary decode of every codeword.  A clean codeword is
  // recognised by its remainder through one shared encoder (the decoder
  // would only copy its data), so only damaged ones pay for a full decode.
  // A chunk that fails keeps its received data bytes in the base copy (zero
  // where the input ends first): every candidate is a function of the input.
  bool any_failed = false;
  for (uint64_t j = 0; j < chunks; ++j) {
    Chunk& c = chunk[j];
    c.data_off = j * k;
    c.data_len = std::min(k, L - c.data_off);
    c.stored_off = j * (k + pb);
    c.present = c.stored_off <= size && c.data_len + pb <= size - c.stored_off;
    const uint8_t* word = in + c.stored_off;
    c.clean = c.present && is_codeword(word, c.data_len, enc.get(), reg.get());
    if (c.clean) std::memcpy(base.get() + c.data_off, word, c.data_len);
    c.decoded = c.clean || (c.present && bch_decode_codeword(word, c.data_len + pb, c.data_len, poly,
                                                             base.get() + c.data_off, nullptr) == 0);
    if (!c.decoded) {
      any_failed = true;
      uint8_t* dst = base.get() + c.data_off;
      const uint64_t avail = c.stored_off < size ? std::min(c.data_len, size - c.stored_off) : 0;
      if (avail > 0) std::memcpy(dst, in + c.stored_off, avail);
      std::memset(dst + avail, 0, c.data_len - avail);
    }
  }

  // Second pass: search the failed chunks, or every chunk when all decoded
  // (the caller found the decoded blob wrong); a clean codeword has no
  // candidates.  Each blob candidate is the base copy with one chunk replaced
  // by one of that chunk's candidates.
  const uint64_t slot_len = std::min(k, L);
  Owned<uint8_t> scratch = alloc_array<uint8_t>(BCH_MAX_CANDIDATES * slot_len);
  if (!scratch) return 0;
  int count = 0;
  for (uint64_t j = 0; j < chunks && count < cap; ++j) {
    const Chunk& c = chunk[j];
    if ((any_failed && c.decoded) || !c.present || c.clean) continue;
    const int found = bch_codeword_candidates(in + c.stored_off, c.data_len + pb, c.data_len, poly,
                                              scratch.get(), BCH_MAX_CANDIDATES);
    if (found < 0) return count;  // memory ran out: keep what was found
    for (int i = 0; i < found && count < cap; ++i) {
      uint8_t* slot = out + uint64_t(count) * L;
      std::memcpy(slot, base.get(), L);
      std::memcpy(slot + c.data_off, scratch.get() + uint64_t(i) * c.data_len, c.data_len);
      if (!already_stored(out, count, L, slot)) ++count;
    }
  }
  return count;
}

int bch_suspect_positions(const uint8_t* codeword, uint64_t size, uint64_t s, const BchPoly* poly,
                          uint64_t* out, int max) {
  if (out == nullptr || poly == nullptr || max <= 0 || codeword == nullptr) return 0;
  uint64_t first_pos[BCH_MAX_LOCATED];
  uint64_t second_pos[BCH_MAX_LOCATED];
  const int first = bch_locate_errors(codeword, size, s, poly, first_pos);
  if (first <= 0) return 0;

  int second = -1;
  Owned<uint8_t> work = alloc_array<uint8_t>(size);
  if (work) {
    std::memcpy(work.get(), codeword, size);
    for (int i = 0; i < first; ++i) flip_bit(work.get(), first_pos[i]);
    second = bch_locate_errors(work.get(), size, s, poly, second_pos);
  }

  const uint64_t N = 8 * s + poly->parity_bits;
  int written = 0;
  auto add = [&](uint64_t q) {
    if (written < max && !contains(out, written, q)) out[written++] = q;
  };
  for (int i = 0; i < first; ++i) add(first_pos[i]);
  for (int i = 0; i < second; ++i) add(second_pos[i]);
  for (int i = 0; i < first; ++i) {
    const uint64_t p = first_pos[i];
    if (p > 0) add(p - 1);
    if (p + 1 < N) add(p + 1);
  }
  return written;
}
