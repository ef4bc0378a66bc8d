// Small owners and bit helpers shared by the codec's source files (not part
// of the codec's interface).  The codec never throws and never exits, so
// every allocation here is plain malloc that may give null.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "bch/encoder.h"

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

}  // namespace bch_detail
