// Fast BCH remainders.  The parity of a chunk and the clean-codeword test are
// both a remainder modulo g(x); this module computes them through one of
// several interchangeable paths that give the same register bytes:
//   BCH_REMAINDER_TABLE    the byte-wise 256-row table walk (the reference)
//   BCH_REMAINDER_SLICE8   eight bytes per step through eight tables, portable
//   BCH_REMAINDER_CLMUL    carry-less multiply folding with 128-bit PCLMULQDQ
//   BCH_REMAINDER_VPCLMUL  the same folding with 256-bit VPCLMULQDQ
// The fastest path that the CPU supports is chosen on first use; tests and
// benchmarks force a path with bch_remainder_select.
#pragma once
#include <cstdint>

#include "bch/encoder.h"

enum BchRemainderPath {
  BCH_REMAINDER_TABLE = 0,
  BCH_REMAINDER_SLICE8 = 1,
  BCH_REMAINDER_CLMUL = 2,
  BCH_REMAINDER_VPCLMUL = 3,
};
constexpr int BCH_REMAINDER_PATH_COUNT = 4;
constexpr int BCH_REMAINDER_AUTO = -1;

// Nonzero when this build and this CPU can run the path; 0 for unknown paths.
int bch_remainder_supported(int path);
// Forces a path for every later remainder in the process, or with
// BCH_REMAINDER_AUTO returns to the fastest supported one.  0, or -1 when the
// path is unknown or unsupported (the selection is then unchanged).
int bch_remainder_select(int path);
// The path that remainders use now.
int bch_remainder_active();
// A short name of the path ("table", "slice8", "clmul", "vpclmul"); "?" for
// an unknown path.
const char* bch_remainder_path_name(int path);

// Writes the parity of a chunk, (d(x) * x^r) mod g(x), into reg (parity bytes
// long): the same bytes as a zeroed register fed with bch_step_bytes.  Paths
// whose tables cannot be allocated fall back to the table walk; no failure.
void bch_remainder_parity(const uint8_t* data, uint64_t len, const BchEncoder* encoder,
                          uint8_t* reg);

// Writes c(x) * x^p mod g(x) of the word of len data bytes followed by the
// parity bytes (whose padding bits are ignored) into reg: the remainder that
// is all zero exactly for a codeword.  parity may directly follow data or lie
// elsewhere.  Same fallback as above; no failure.
void bch_remainder_codeword(const uint8_t* data, uint64_t len, const uint8_t* parity,
                            const BchEncoder* encoder, uint8_t* reg);

// Encodes `chunks` full chunks of k data bytes (k = bch_data_bytes) that
// follow one another at data into out as codewords, each its data then its
// parity: the bytes of chunk-by-chunk encoding, in one call so that small-k
// codes do not pay a call per chunk.  No failure.
void bch_remainder_encode_chunks(const uint8_t* data, uint64_t chunks, const BchEncoder* encoder,
                                 uint8_t* out);

// Of `count` full codewords of k data bytes stored one after another at in,
// the number of leading ones whose remainder is zero; their data bytes are
// copied to out, one chunk of k after another.  Returns 0 at once for codes
// whose codewords exceed BCH_REMAINDER_BULK_BYTES: a caller decodes those
// one by one, so that a damaged long codeword is not read twice.
constexpr uint64_t BCH_REMAINDER_BULK_BYTES = 4096;
uint64_t bch_remainder_strip_clean(const uint8_t* in, uint64_t count, const BchEncoder* encoder,
                                   uint8_t* out);
