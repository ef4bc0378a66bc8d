// The self-check of a re-encoded entry: the new stored bytes must decode with
// success to exactly the stripped blob before they replace the old ones.
#pragma once
#include <cstdint>

#include "bch/registry.h"

// Whether bch_decode_blob of the size stored bytes under poly succeeds with
// exactly blob_size bytes equal to blob.  Proven in place (every codeword's
// remainder is zero and its data bytes equal the blob's) and, only when that
// proof fails, by the full decode into a copy and a compare, so the verdict
// is always that of the decode.  Out of memory ends the process.
bool reencoded_decodes_to(const uint8_t* stored, uint64_t size, const uint8_t* blob,
                          uint64_t blob_size, const BchPoly* poly);

// The in-place proof alone: true only when every codeword's remainder is
// zero and its data bytes equal the blob's (a word the decoder would repair
// gives false).
bool reencoded_proven_in_place(const uint8_t* stored, uint64_t size, const uint8_t* blob,
                               uint64_t blob_size, const BchPoly* poly);

// The same verdict through the full decode into a copy and a compare only.
bool reencoded_decodes_to_by_copy(const uint8_t* stored, uint64_t size, const uint8_t* blob,
                                  uint64_t blob_size, const BchPoly* poly);
