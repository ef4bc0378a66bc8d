// BCH encoder and the protected-blob layout.  A blob is cut into chunks of k
// data bytes; each chunk is stored as its data followed by ceil(r/8) parity
// bytes holding (d(x) * x^r) mod g(x), most significant bit first.  Bit 0 of
// a codeword is bit 7 of its first byte.  The empty blob is one codeword of
// parity only.  This layout is a storage format and never changes.
#pragma once
#include <cstdint>

#include "bch/registry.h"

// The 82 packed generator polynomials in id order; the generator of a
// BchPoly takes gen_len bytes from gen_offset, coefficient of x^i at bit
// (i mod 8) of byte (i div 8).
extern const uint8_t bch_generator_table[BCH_GENERATOR_TABLE_SIZE];

struct BchEncoder {
  const BchPoly* poly;
  int parity_bits;       // r
  int parity_bytes;      // ceil(r / 8)
  uint8_t gen_bits[96];  // g(x) - x^r in register form
  uint8_t* table;        // 256 rows of parity_bytes: (v(x) * x^r) mod g(x)
};

// A new encoder for poly; null when memory is exhausted.
BchEncoder* bch_encoder_new(const BchPoly* poly);
void bch_encoder_free(BchEncoder* encoder);
// The encoder of a registry poly, built on first use and kept for the
// process (safe from several threads at once), so that decoding many small
// blobs does not build a table for each; null for a poly outside the
// registry or when memory is exhausted.
const BchEncoder* bch_encoder_shared(const BchPoly* poly);

// Feed one bit (0 or 1) into a remainder register of parity_bytes bytes.
void bch_step_bit(uint8_t* reg, int bit, const uint8_t* gen_bits, int parity_bytes);
// Feed one byte (bit 7 first) through the encoder's table.
void bch_step_byte(uint8_t* reg, uint8_t byte, const BchEncoder* encoder);
// Feed len bytes in order through bch_step_byte: the reference byte-wise
// remainder that encoding and decoding share.  Faster paths must equal it.
void bch_step_bytes(uint8_t* reg, const uint8_t* data, uint64_t len, const BchEncoder* encoder);

// Writes the s data bytes then the parity bytes to out; 0, or -1 when memory
// is exhausted (out untouched).  Builds and frees its own encoder.
int bch_encode_codeword(const uint8_t* data, uint64_t s, const BchPoly* poly, uint8_t* out);
// Writes only the parity bytes, computed bit by bit (reference form); 0 or -1.
int bch_parity_bitwise(const uint8_t* data, uint64_t s, const BchPoly* poly, uint8_t* out);
// Protects an L-byte blob into out (bch_encoded_size(L, poly) bytes); returns
// the bytes written, exactly that size on success, 0 on failure.
uint64_t bch_encode_blob(const uint8_t* data, uint64_t L, const BchPoly* poly, uint8_t* out);

// One request of a batch (64 bytes); shared by the batch encoder and decoder.
struct BchBatchItem {
  const uint8_t* in;      // encode: the data; decode: the protected bytes
  uint64_t in_len;        // encode: data length; decode: protected size
  uint64_t data_len;      // decode: expected stripped length
  const BchPoly* poly;    // null makes the item fail
  uint8_t* out;           // destination
  uint64_t out_cap;       // capacity of out
  uint64_t out_len;       // result: bytes written
  int32_t corrected;      // decode result: bits corrected
  int32_t status;         // result: 0 done, -1 failed
};

// -1 for a null array or negative count; 0 when every item was encoded; 1 when
// at least one item failed (its status is -1).  Failed items do not stop others.
int bch_encode_batch(BchBatchItem* items, int count);

// Accelerator interface.  The mode is process-wide; the hooks are weak
// symbols whose defaults decline every job, so a backend replaces them at
// link time.  With the defaults every job runs in software.
enum BchAccelMode { BCH_ACCEL_AUTO = 0, BCH_ACCEL_ALWAYS = 1, BCH_ACCEL_NEVER = 2 };

int bch_accel_get_mode();
// 0, or -1 for a mode above 2 (mode unchanged).
int bch_accel_set_mode(int mode);
// Nonzero when an accelerator takes work; default 0.
int bch_accel_available();
// Bytes written; 0 = declined (default).
uint64_t bch_accel_encode_blob(const uint8_t* data, uint64_t L, const BchPoly* poly, uint8_t* out);
// 0 = done; anything else = declined (default -2).
int bch_accel_decode_blob(const uint8_t* in, uint64_t in_len, uint64_t data_len, const BchPoly* poly,
                          uint8_t* out, int32_t* corrected);
// 0 or 1 = the batch's final result; anything else = declined (default -2).
int bch_accel_encode_batch(BchBatchItem* items, int count);
int bch_accel_decode_batch(BchBatchItem* items, int count);

// Whether a job of `bytes` at this t is offered to the accelerator in the
// current mode (blob thresholds 4/8/16 MiB, batch thresholds 2/4/8 MiB).
// Mode and size only: an offer is still made only if bch_accel_available().
bool bch_accel_offer_blob(uint64_t bytes, unsigned t);
bool bch_accel_offer_batch(uint64_t bytes, unsigned max_t);
