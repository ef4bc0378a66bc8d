// Trial-flip list decoding: search just beyond t by inverting one or two bits
// at a time, adjusting the syndromes instead of recomputing them, and letting
// the ordinary decoder correct up to t more.  Bounded by a monotonic deadline.
#pragma once
#include <cstdint>

#include "bch/encoder.h"
#include "bch/gf.h"

constexpr int BCH_MAX_LIST_CANDIDATES = 64;

struct BchTrialStats {
  int32_t trials;          // calls of bch_decode_with_flips
  int32_t split_locators;  // locators of degree <= t that split into distinct roots
  int32_t decoded;         // trials that ended in a valid codeword
  int32_t candidates;      // distinct candidates stored
  int32_t timed_out;       // 1 when the deadline ended the search
};

// Seconds on the monotonic high-resolution clock; 0 when it cannot be read.
double monotonic_seconds();

// 0: S_1..S_2t written; 1: clean; -1: null argument, wrong size, out of memory.
int bch_compute_syndromes(const uint8_t* codeword, uint64_t size, uint64_t len, const BchPoly* poly,
                          uint32_t* syndromes);

// 0: *encoder (free with bch_encoder_free), *field and *syndromes (free with
// free(); 2t elements, at least 1) are set; 1: nothing to search (clean or
// ordinarily decodable); -1: wrong size or out of memory.
int bch_prepare_trials(const uint8_t* codeword, uint64_t size, uint64_t len, const BchPoly* poly,
                       BchEncoder** encoder, GaloisField** field, uint32_t** syndromes);

// One trial with 1 or 2 forced bit positions; the syndromes are already
// adjusted for them.  1: a codeword was found, its len data bytes are in
// out; 0: none.
int bch_decode_with_flips(const uint32_t* syndromes, const uint8_t* codeword, uint64_t size,
                          uint64_t len, int m, int t, int p, const uint64_t* forced, int forced_count,
                          const GaloisField* field, const BchEncoder* encoder, uint8_t* out,
                          BchTrialStats* stats);

// Distinct candidates (len bytes each) stored in `candidates`, at most
// min(capacity, 64); -1 for null arguments, a wrong size or exhausted memory.
// A negative deadline means no limit.  stats may be null.
int bch_list_decode_single(const uint8_t* codeword, uint64_t size, uint64_t len, const BchPoly* poly,
                           uint8_t* candidates, int32_t capacity, const uint64_t* suspects,
                           int32_t suspect_count, BchTrialStats* stats, double deadline);
int bch_list_decode_pair(const uint8_t* codeword, uint64_t size, uint64_t len, const BchPoly* poly,
                         uint8_t* candidates, int32_t capacity, const uint64_t* suspects,
                         int32_t suspect_count, BchTrialStats* stats, double deadline);
