// Repair of a damaged codeword once its remainder is known to be nonzero:
// syndromes, error locator, the locator's roots and the re-check.  The fast
// path finds the roots algebraically (closed forms up to degree 4, a trace
// split above) and re-checks through the syndromes, so its cost depends on
// m and t only, not on the length of the codeword.  The reference path
// walks every bit position (Chien search) and re-checks with a second
// remainder pass; both give the same data, counts and refusals.
#pragma once
#include <cstdint>

#include "bch/encoder.h"
#include "bch/gf.h"

// How damaged codewords are repaired.  AUTO picks the fastest path the CPU
// supports; the others exist so that tests and benchmarks can run each one.
enum BchRepairPath {
  BCH_REPAIR_AUTO = 0,
  BCH_REPAIR_REFERENCE = 1,  // Chien search and a second remainder pass
  BCH_REPAIR_PORTABLE = 2,   // algebraic roots, table or shift-and-add products
  BCH_REPAIR_CLMUL = 3,      // algebraic roots, carry-less multiply products
};

// Selects the path for every later repair; 0, or -1 when the path is unknown
// or the CPU cannot run it (the selection is then unchanged).
int bch_repair_set_path(int path);
// The path in use now; never AUTO.
int bch_repair_get_path();
// Whether this CPU can run the path.
bool bch_repair_path_supported(int path);

// Steps after a nonzero remainder: reg holds the remainder register of the
// stored codeword cw (len data bytes, then the parity bytes).  0: the len
// corrected data bytes are in out; -1: not decodable, out untouched.
// *corrected (optional) is set to L once all L roots were found, before the
// re-check, exactly as the decoder reports it.
int bch_repair_codeword(const uint8_t* cw, uint64_t len, const BchPoly* poly,
                        const BchEncoder* encoder, const uint8_t* reg, uint8_t* out,
                        int32_t* corrected);

// The reference root search: walks bit positions 0..nbits-1, inverts the bit
// of the word at every root of sigma (degree L) and stops at the L-th root.
// Returns the number of roots found, or -1 when scratch memory is exhausted.
int bch_chien_search(const uint32_t* sigma, int L, uint64_t nbits, const GaloisField* field,
                     uint8_t* word);

// The fast root search: the bit positions (ascending) of the L roots of sigma
// in a word of nbits bits.  Returns L, or -1 exactly when the Chien search
// would find fewer than L roots (a repeated root, a root outside the field,
// a root in the shortened part, or a locator of lower degree than L).
int bch_find_root_positions(const uint32_t* sigma, int L, uint64_t nbits,
                            const GaloisField* field, uint64_t* positions);
