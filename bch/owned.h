// Small owners and bit helpers shared by the codec's source files (not part
// of the codec's interface).  The codec never throws and never exits, so
// every allocation here is plain malloc that may give null.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/gf.h"

namespace bch_detail {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T[], FreeDeleter>;

// malloc-backed array of count elements (at least one byte); null when
// memory is exhausted.
template <class T>
Owned<T> alloc_array(uint64_t count) {
  return Owned<T>(static_cast<T*>(std::malloc(count ? count * sizeof(T) : 1)));
}

struct EncoderDeleter {
  void operator()(BchEncoder* e) const { bch_encoder_free(e); }
};
using EncoderOwner = std::unique_ptr<BchEncoder, EncoderDeleter>;

// Whether a stored size is len data bytes plus pb parity bytes.  Compared as
// size - pb, because len + pb wraps for a len near 2^64 and would then match
// the size of a tiny buffer.
inline bool matches_chunk(uint64_t size, uint64_t len, uint64_t pb) {
  return size >= pb && size - pb == len;
}

// Whether all n bytes at p are zero (a remainder register of a codeword).
inline bool all_zero(const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Inverts bit q of a codeword (bit 0 is bit 7 of byte 0).
inline void flip_bit(uint8_t* word, uint64_t q) { word[q >> 3] ^= uint8_t(0x80u >> (q & 7)); }

// Root search of a locator sigma of degree L over the N bit positions of a
// (shortened) codeword, first data bit first: records position q wherever
// sigma(alpha^(q-(N-1))) = 0 and stops at the L-th root or the end.  The
// terms sigma_j * alpha^(-j(N-1-q)) are kept as logarithms through the
// field's tables, so stepping to q + 1 adds j to the exponent of term j.
// L is at most 32.  Returns the number of positions written (at most L).
inline int record_roots(const uint32_t* sigma, int L, uint64_t N, const GaloisField* field,
                        uint64_t* positions) {
  const uint32_t n = field->n;
  const uint64_t beta = (n - (N - 1) % n) % n;  // log of alpha^-(N-1)
  uint64_t term_log[BCH_LOCATOR_SIZE];
  bool live[BCH_LOCATOR_SIZE];
  for (int j = 0; j <= L; ++j) {
    live[j] = sigma[j] != 0;
    term_log[j] = live[j] ? (field->log[sigma[j]] + uint64_t(j) * beta) % n : 0;
  }
  int found = 0;
  for (uint64_t q = 0; q < N && found < L; ++q) {
    uint32_t sum = 0;
    for (int j = 0; j <= L; ++j)
      if (live[j]) sum ^= field->exp[term_log[j]];
    if (sum == 0) positions[found++] = q;
    for (int j = 1; j <= L; ++j) {
      term_log[j] += uint64_t(j);
      if (term_log[j] >= n) term_log[j] -= n;
    }
  }
  return found;
}

}  // namespace bch_detail
