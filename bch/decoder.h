// BCH decoder: remainder test, syndromes, Berlekamp-Massey error locator,
// Chien root search, and a final re-check.  Corrects up to t bit errors per
// codeword and refuses everything else as a whole; nothing that fails is
// ever handed out as a partial success.  Uses the process-wide field cache.
#pragma once
#include <cstdint>

#include "bch/encoder.h"
#include "bch/gf.h"

constexpr int BCH_MAX_T = 32;
constexpr int BCH_MAX_SYNDROMES = 2 * BCH_MAX_T;
constexpr int BCH_LOCATOR_SIZE = BCH_MAX_T + 1;

// Writes c(x) * x^p mod g(x) of the word (len data bytes, then the parity
// bytes) into reg (parity bytes long); all zero exactly for a codeword.
void bch_codeword_remainder(const uint8_t* data, uint64_t len, const uint8_t* parity,
                            const BchEncoder* encoder, uint8_t* reg);

// 0: errors present, S_1..S_2t written; 1: clean, nothing written;
// -1: stored size != len + parity bytes, or out of memory.
int bch_syndromes(const uint8_t* codeword, uint64_t size, uint64_t len, int m, int t,
                  int parity_bits, const BchEncoder* encoder, const GaloisField* field,
                  uint32_t* syndromes);

// Berlekamp-Massey over the 2t syndromes; returns L and writes sigma_0..sigma_L
// (room for BCH_LOCATOR_SIZE coefficients).
int bch_find_error_locator(const uint32_t* syndromes, int t, uint32_t prim, int m, uint32_t* sigma);

// 0: the len corrected data bytes are in out, *corrected (optional) = bits
// inverted; -1: not decodable, out untouched.
int bch_decode_codeword(const uint8_t* codeword, uint64_t size, uint64_t len, const BchPoly* poly,
                        uint8_t* out, int32_t* corrected);

// Strips the layer of a protected blob into out (data_len bytes); 0 with
// *total (optional) = bits corrected over all codewords; -1 on any failure
// (total stays 0, out meaningless).
int bch_decode_blob(const uint8_t* in, uint64_t size, uint64_t data_len, const BchPoly* poly,
                    uint8_t* out, int32_t* total);

// -1: null array or negative count; 0: every request decoded; 1: some failed.
int bch_decode_batch(BchBatchItem* items, int32_t count);
