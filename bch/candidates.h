// Candidate decoding beyond t: distinct plausible repairs of codewords that
// the ordinary decoder refuses or miscorrects, built from the positions the
// error locator points at.  The caller chooses among them by its own checks.
#pragma once
#include <cstdint>

#include "bch/registry.h"

constexpr int BCH_MAX_CANDIDATES = 16;
constexpr int BCH_MAX_LOCATED = 32;

// 0 for a codeword; else the number of error positions written (1..32, at
// most BCH_MAX_LOCATED), ascending; -1 for a wrong size or when none can be
// located.  Corrects nothing.
int bch_locate_errors(const uint8_t* codeword, uint64_t size, uint64_t s, const BchPoly* poly,
                      uint64_t* positions);

// Distinct data candidates (s bytes each, back to back) written to out:
// 0..min(max, 16); -1 for a wrong size or when memory is exhausted.
int bch_codeword_candidates(const uint8_t* codeword, uint64_t size, uint64_t s, const BchPoly* poly,
                            uint8_t* out, int max);

// Distinct blob candidates (L bytes each, back to back) written to out:
// 0..min(max, 16); -1 for a wrong empty-blob size or exhausted memory.
int bch_blob_candidates(const uint8_t* in, uint64_t size, uint64_t L, const BchPoly* poly,
                        uint8_t* out, int max);

// Ranked suspect bit positions (0..max written, no repeats), for
// diagnostics; 0 for a clean or unlocatable word, a wrong size or null out/poly.
int bch_suspect_positions(const uint8_t* codeword, uint64_t size, uint64_t s, const BchPoly* poly,
                          uint64_t* out, int max);
