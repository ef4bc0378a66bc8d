// Damaged BCH codewords for the tests of the decoders beyond t: encoding a
// chunk, inverting chosen bits, random error patterns, and a locator oracle
// that finds roots by evaluating the polynomial at every position directly.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

#include "bch/registry.h"

using Bytes = std::vector<uint8_t>;

// Data bytes followed by their parity bytes.
Bytes encode_chunk(const BchPoly* poly, const Bytes& data);

// Bits in a codeword of s data bytes: 8s + parity bits.
uint64_t codeword_bits(const BchPoly* poly, uint64_t s);

// Inverts bit q (0 = bit 7 of byte 0) of the word.
void flip_bit(Bytes& word, uint64_t q);
Bytes with_flips(Bytes word, const std::vector<uint64_t>& positions);

// count distinct positions below N, in random order.
std::vector<uint64_t> random_positions(std::mt19937_64& rng, uint64_t N, int count);
Bytes random_bytes(std::mt19937_64& rng, uint64_t count);

// Roots of the Berlekamp-Massey locator of the word, found by evaluating the
// locator at alpha^-(N-1-q) for every position q, ascending.  Empty for a
// codeword; `ok` is false when the locator degree is outside 1..32 or no root
// lies inside the word (the word cannot be located).
struct Located {
  bool ok = false;
  std::vector<uint64_t> positions;
};
Located brute_locate(const Bytes& word, uint64_t s, const BchPoly* poly);

// S_1..S_2t of an error pattern: S_j = sum over positions k of
// alpha^(j (N-1-k)), computed from the field tables.
std::vector<uint32_t> pattern_syndromes(const BchPoly* poly, uint64_t N,
                                        const std::vector<uint64_t>& positions);

// count distinct error positions that the ordinary decoder refuses in the
// codeword `word` of len data bytes (patterns are drawn until one is refused).
std::vector<uint64_t> refused_errors(std::mt19937_64& rng, const BchPoly* poly, const Bytes& word,
                                     uint64_t len, int count);
