// Polynomial registry and level policy: the 82 BCH codes over GF(2^m),
// m = 7..22, t in {1,2,4,8,16,32}, known by their 16-bit PolyId 0x0001..0x0052,
// and the size arithmetic of protected blobs.  All functions are pure.
#pragma once
#include <array>
#include <cstdint>

using PolyId = uint16_t;
using EccLevel = int;  // 0..7; 0 means no BCH layer

struct BchPoly {
  uint16_t id;           // the PolyId
  uint8_t m;             // field degree, 7..22
  uint8_t t;             // correctable bits per codeword
  uint16_t parity_bits;  // m * t
  uint32_t n;            // 2^m - 1, bits in an unshortened codeword
  uint16_t gen_len;      // bytes of the packed generator: floor(m*t/8) + 1
  uint16_t gen_offset;   // start of the generator in bch_generator_table
};

constexpr int BCH_POLY_COUNT = 82;
constexpr int BCH_GENERATOR_TABLE_SIZE = 1613;

// The 82 records in ascending id order, ids 0x0001..0x0052 without gaps.
extern const std::array<BchPoly, BCH_POLY_COUNT> PolyRegistry;

// The record whose id equals `id`; null for 0x0000 and anything above 0x0052.
const BchPoly* bch_poly_by_id(uint16_t id);

// t of an EccLevel: 0,1,2,4,8,16,32,32 for levels 0..7; -1 above 7.
int bch_level_to_t(unsigned level);

// The smallest-m code of this t whose single codeword holds L data bytes
// (n >= 8L + m*t); null when t has no registry column or nothing fits.
const BchPoly* bch_pick_poly(uint64_t L, unsigned t);

// The code of this t with the greatest m (first of equal m wins); null if none.
const BchPoly* bch_largest_poly(unsigned t);

// Bytes of an L-byte blob under protection: parity bytes for L = 0, else
// L + ceil(L/k) * parity bytes; 2^64 - 1 when that does not fit in 64 bits.
uint64_t bch_encoded_size(uint64_t L, const BchPoly* poly);

// k: data bytes per full codeword, floor((n - parity_bits) / 8).
uint32_t bch_data_bytes(const BchPoly* poly);

// Parity bytes per codeword: ceil(parity_bits / 8).
uint32_t bch_parity_bytes(const BchPoly* poly);

// Stored size of one codeword holding chunk_len data bytes (2^64 - 1 when
// that does not fit in 64 bits).
uint64_t bch_codeword_bytes(uint64_t chunk_len, const BchPoly* poly);
