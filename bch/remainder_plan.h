// Precomputed constants of one code for the fast remainder paths, shared by
// the portable paths (remainder.cpp) and the carry-less multiply kernels
// (remainder_clmul.cpp).  Internal to the codec.
//
// Residues modulo g(x) are kept as `words` 64-bit words, least significant
// word first, bit i of the value being the coefficient of x^i.  The folding
// kernels read a message as big-endian 64-bit words aligned to its end (the
// first word holds the len mod 8 leading bytes), so the last word carries
// x^0..x^63 and leading zero words change nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bch/registry.h"

constexpr int BCH_REM_MAX_WORDS = 11;  // ceil(704 / 64), the largest code

// The three final multipliers: a message M is reduced to M(x) * x^e mod g(x).
enum RemainderOffset {
  REM_OFFSET_PARITY = 0,    // e = r: the parity of a data chunk
  REM_OFFSET_CODEWORD = 1,  // e = r - pad: the stored bytes of a whole codeword
  REM_OFFSET_DATA = 2,      // e = 2r: the data part of a codeword stored apart
};
constexpr int REM_OFFSET_COUNT = 3;

// Words of the window that the folding kernels consume per step; a window
// must be longer than a product of a word by a residue (words + 1).
constexpr int rem_window_words(int words) { return words <= 3 ? 32 : 32; }

struct RemainderPlan {
  int r;      // parity bits, the degree of g
  int pb;     // parity bytes
  int pad;    // 8 * pb - r padding bits in the last parity byte
  int words;  // ceil(r / 64)
  int top;    // r - 64 * (words - 1): bits used in the top residue word, 1..64
  int window; // rem_window_words(words)
  int shift;  // 64 * words - r
  uint64_t glo[BCH_REM_MAX_WORDS];  // g(x) - x^r
  uint64_t mu;                      // floor(x^(r+64) / g(x)) - x^64
  // Window constants for word j of a window (j = 0 first, most significant),
  // residue word k, stored at ((j / 4) * words + k) * 4 + j % 4 so that four
  // neighbouring window words meet their constants in one 256-bit load.
  // The last window's constants are scaled by x^shift (not reduced again),
  // so that its sums are the remainder times x^shift: the top word then
  // starts exactly at x^(r + shift) and the reduced value comes out
  // left-aligned like the register.
  std::vector<uint64_t> fold;                  // x^(64 (2 window - 1 - j)) mod g
  std::vector<uint64_t> last[REM_OFFSET_COUNT];  // (x^(64 (window - 1 - j) + e) mod g) x^shift
  // The same constants for Karatsuba products of word pairs: the pair of
  // window words 2i, 2i+1 is one 128-bit factor a1 x^64 + a0 whose constant is
  // that of word 2i+1, cut into 128-bit chunks b1 x^64 + b0.  For the four
  // words of group g and chunk c (of (words + 1) / 2), two 256-bit vectors at
  // ((g * chunks + c) * 2 + v) * 4: v = 0 holds b1, b0 of both pairs (b0, b0
  // for the half chunk of an odd word count), v = 1 holds b1 ^ b0 twice each.
  std::vector<uint64_t> pair_fold;
  std::vector<uint64_t> pair_last[REM_OFFSET_COUNT];
  uint64_t glo_scaled[BCH_REM_MAX_WORDS];    // (g(x) - x^r) x^shift
  uint64_t above_scaled[BCH_REM_MAX_WORDS];  // (x^(r+64) mod g) x^shift
  // Register form of g(x) - x^r for the bit step of the portable path:
  // words left-aligned, most significant bit first, as the register bytes.
  uint64_t gen_reg[BCH_REM_MAX_WORDS];
  // Whole-message constants for the bulk paths (see RemainderDirect): one
  // for data chunks of k bytes (REM_OFFSET_PARITY), one for stored codewords
  // of k + pb bytes (REM_OFFSET_CODEWORD).  Empty for codes outside the range.
  struct Direct {
    uint64_t len = 0;     // message bytes; 0 when not built
    int groups = 0;       // 256-bit groups of four words covering the message
    uint64_t before = 0;  // 32 groups - len: bytes of the first group before the message
    std::vector<uint64_t> pair;  // Karatsuba layout of the constants of 4 groups words
  } direct[2];
};

// Messages of at most 4 REM_DIRECT_MAX_GROUPS words (1 KiB) that come in
// bulk give every word its own constant, x^(64 (4 groups - 1 - j) + e) mod g
// scaled like those of the last window, instead of folding window by window:
// no product then waits for another, and one reduction ends each message.
constexpr int REM_DIRECT_MAX_GROUPS = 32;

// Register words (left-aligned, most significant bit first) of a residue.
inline void rem_residue_to_register(const uint64_t* res, const RemainderPlan& pl, uint64_t* reg) {
  const int c = pl.words, s = 64 - pl.top;
  for (int i = 0; i < c; ++i) {
    const int k = c - 1 - i;
    uint64_t v = res[k] << s;
    if (s > 0 && k > 0) v |= res[k - 1] >> (64 - s);
    reg[i] = v;
  }
}

// The first pb register bytes of register words.
inline void rem_register_to_bytes(const uint64_t* reg, int pb, uint8_t* out) {
  for (int i = 0; i < pb; ++i) out[i] = static_cast<uint8_t>(reg[i / 8] >> (56 - 8 * (i % 8)));
}

inline uint64_t rem_constant(const std::vector<uint64_t>& set, int words, int j, int k) {
  return set[static_cast<size_t>(((j / 4) * words + k) * 4 + j % 4)];
}

// The plan of a registry code, built on first use and kept for the process;
// null when memory is exhausted.
const RemainderPlan* rem_plan(const BchPoly* poly);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BCH_REM_X86 1
#else
#define BCH_REM_X86 0
#endif

// Carry-less multiply kernels; false from the detection and never called on
// other machines.  A sum XORs into u (words + 2 words) a value congruent to
// M(x) * x^e * x^shift modulo g(x) x^shift, below x^(64 words + 128), for the
// message of len bytes whose last word first loses the bits of `clear`.
bool rem_cpu_has_clmul();
bool rem_cpu_has_vpclmul();
void rem_sum_clmul(const RemainderPlan& plan, const uint8_t* msg, uint64_t len, int offset,
                   uint64_t clear, uint64_t* u);
void rem_sum_vpclmul(const RemainderPlan& plan, const uint8_t* msg, uint64_t len, int offset,
                     uint64_t clear, uint64_t* u);
// A sum of a message of more than REM_SHORT_BYTES bytes, plus `add` when not
// null, reduced at once into the register.
void rem_remainder_clmul(const RemainderPlan& plan, const uint8_t* msg, uint64_t len, int offset,
                         uint64_t clear, const uint64_t* add, uint8_t* reg);
void rem_remainder_vpclmul(const RemainderPlan& plan, const uint8_t* msg, uint64_t len, int offset,
                           uint64_t clear, const uint64_t* add, uint8_t* reg);
// Reduces such a sum modulo g(x) and writes it as a register of pb bytes.
void rem_finish_clmul(const RemainderPlan& plan, const uint64_t* u, uint8_t* reg);
// Sum and reduction at once for messages of at most 32 bytes.
constexpr uint64_t REM_SHORT_BYTES = 32;
void rem_short_clmul(const RemainderPlan& plan, const uint8_t* msg, uint64_t len, int offset,
                     uint64_t clear, uint8_t* reg);
// The same for codes of one residue word (r <= 64), the small-k codes.
void rem_short_one_word(const RemainderPlan& plan, const uint8_t* msg, uint64_t len, int offset,
                        uint64_t clear, uint8_t* reg);
// Bulk forms for codes of one residue word whose codewords of k data bytes
// (8 <= k, k + pb <= REM_SHORT_BYTES) are short: encode `count` full chunks
// into codewords, and strip the leading clean ones of `count` codewords.
void rem_encode_small(const RemainderPlan& plan, const uint8_t* data, uint64_t count, uint64_t k,
                      uint8_t* out);
uint64_t rem_strip_clean_small(const RemainderPlan& plan, const uint8_t* in, uint64_t count,
                               uint64_t k, uint8_t* out);
// Bulk forms through the whole-message constants on the 256-bit kernel, for
// codes whose plan holds them (direct[0].len == k to encode, direct[1].len ==
// k + pb to strip); several messages are worked on side by side.
void rem_encode_direct(const RemainderPlan& plan, const uint8_t* data, uint64_t count, uint64_t k,
                       uint8_t* out);
uint64_t rem_strip_clean_direct(const RemainderPlan& plan, const uint8_t* in, uint64_t count,
                                uint64_t k, uint8_t* out);
