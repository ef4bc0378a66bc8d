// Entry encode and decode: compression, integrity values (SHA-256 of the
// data, CRC-16 of the blob) and the optional BCH layer, for one entry in
// memory.  Decoding falls back to candidate repairs beyond t.
#pragma once
#include <cstdint>

#include "archive/format.h"
#include "bch/registry.h"

struct EccRequest {
  int t;               // correctable bits per codeword; <= 0: no BCH layer
  const BchPoly* poly; // pinned polynomial (wins over t), or null
};

// The entry's data (decompressed when level != 0, else a copy) in a new
// buffer with *out_size, or null when decompression fails or the SHA-256
// differs.  No output limit.
uint8_t* verify_blob(const uint8_t* blob, uint64_t size, int level, const uint8_t expected[32],
                     uint64_t* out_size);
// As verify_blob, decompressing to at most `limit` bytes (DECOMPRESS_NO_LIMIT: none).
uint8_t* verify_blob_limited(const uint8_t* blob, uint64_t size, int level,
                             const uint8_t expected[32], uint64_t limit, uint64_t* out_size);

// 0 with the blob (new buffer), its size, the chosen polynomial (or null),
// the effective level, the SHA-256 and optionally the CRC-16; -1 on failure.
int prepare_entry_blob(const uint8_t* data, uint64_t length, int level, EccRequest ecc,
                       uint8_t** blob, uint64_t* blob_size, const BchPoly** poly, int* effective_level,
                       uint8_t sha256[32], uint16_t* crc16);

// 0 with everything a new EntryHeader needs and the stored bytes (new
// buffer); -1 on failure.  crc16 may be null.
int encode_entry(const uint8_t* data, uint64_t length, int level, EccRequest ecc, uint8_t** stored,
                 uint64_t* stored_size, uint64_t* blob_size, uint16_t* poly_id, int* ecc_flag,
                 int* effective_level, uint8_t sha256[32], uint16_t* crc16);

// 0 with the entry's data in a new buffer, its size and the corrected bit
// count; -1 when the entry cannot be recovered (the CRC-16 report may have
// been printed).
int decode_entry(const uint8_t* stored, uint64_t stored_size, int level, int ecc_flag,
                 uint16_t poly_id, const uint8_t sha256[32], uint64_t blob_size, uint8_t** data,
                 uint64_t* data_size, int32_t* corrected, uint16_t stored_crc16);
// As decode_entry, decompressing to at most `limit` bytes (a caller that knows
// data_size passes it; DECOMPRESS_NO_LIMIT: none).  -1 also when it is exceeded.
int decode_entry_limited(const uint8_t* stored, uint64_t stored_size, int level, int ecc_flag,
                         uint16_t poly_id, const uint8_t sha256[32], uint64_t blob_size,
                         uint8_t** data, uint64_t* data_size, int32_t* corrected,
                         uint16_t stored_crc16, uint64_t limit);

// decode_entry for the entry the header describes (level, protection, sizes,
// SHA-256, CRC-16 from info), and -1 also unless the data has exactly
// info->data_size bytes: decompression stops one byte past it, so a member
// that lies about its size never expands further.
int decode_entry_info(const EntryInfo* info, const uint8_t* stored, uint8_t** data,
                      uint64_t* data_size, int32_t* corrected);

// Prints the CRC-16 mismatch message (the pre-CRC-16 wording when stored is 0).
void report_crc16_mismatch(uint16_t stored, uint16_t computed);
