// Carry-less multiply folding for BCH remainders: the folding technique of
// fast CRC computation, generalised from a 32- or 64-bit CRC to a remainder of
// r = m t bits (up to 704).  The message is read as big-endian 64-bit words
// aligned to its end and consumed a window of K words at a time.  A window
// V = sum w_j x^(64 (K-1-j)) followed by the next window B is congruent to
// sum_j w_j * (x^(64 (2K-1-j)) mod g) + B, and that sum of products, less than
// r + 64 bits long, lands in the low words of B.  So each word costs
// ceil(r / 64) carry-less products with precomputed constants, the products
// are XORed forward, and the last window is multiplied by x^(64 (K-1-j) + e)
// mod g instead, which leaves one value of r + 64 bits.  Barrett reduction
// with mu = floor(x^(r+64) / g) takes it below r bits.  Polynomials are in
// the non-reflected order: data bits enter most significant bit first, so the
// highest coefficient of a word is its bit 63.
//
// The kernels are compiled with per-function target attributes, so the build
// runs on any x86-64 and the CPU's features pick the kernel at run time.
#include <array>
#include <cstring>
#include <utility>

#include "bch/remainder_plan.h"

#if BCH_REM_X86
#include <immintrin.h>

#define CLMUL_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))
#define VPCLMUL_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul,ssse3,sse4.1")))

namespace {

constexpr int kMaxWords = BCH_REM_MAX_WORDS;

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Word i of a message of len bytes whose words are aligned to its end:
// word 0 holds the len mod 8 leading bytes (if any), and every later word
// starts at byte 8 i - shift with shift = (8 - len mod 8) mod 8.  Words
// before the message (i < 0) are zero.
inline uint64_t message_word(const uint8_t* msg, uint64_t len, int64_t i) {
  if (i < 0) return 0;
  const uint64_t lead = len % 8;
  if (lead == 0) return load_be64(msg + 8 * i);
  if (i > 0) return load_be64(msg + lead + 8 * (i - 1));
  if (len >= 8) return load_be64(msg) >> (8 * (8 - lead));
  uint64_t v = 0;
  for (uint64_t b = 0; b < lead; ++b) v = v << 8 | msg[b];
  return v;
}

// Adds an accumulator of 128-bit products whose low half belongs at word k.
CLMUL_TARGET __attribute__((always_inline)) inline void add_product(uint64_t* u, int k, __m128i a) {
  u[k] ^= static_cast<uint64_t>(_mm_cvtsi128_si64(a));
  u[k + 1] ^= static_cast<uint64_t>(_mm_extract_epi64(a, 1));
}

// Short messages (at most one window): every word meets its own final
// constant in scalar products; acc[k] sums the products with residue word k.
template <int C>
CLMUL_TARGET __attribute__((always_inline)) inline void sum_short(const RemainderPlan& pl, const uint8_t* msg, uint64_t len,
                                   const std::vector<uint64_t>& set, uint64_t clear, __m128i* acc) {
  const int64_t nw = static_cast<int64_t>((len + 7) / 8);
  const int j0 = pl.window - static_cast<int>(nw);
  for (int k = 0; k < C; ++k) acc[k] = _mm_setzero_si128();
  for (int64_t i = 0; i < nw; ++i) {
    uint64_t word = message_word(msg, len, i);
    if (i + 1 == nw) word &= ~clear;
    const __m128i x = _mm_cvtsi64_si128(static_cast<long long>(word));
    const int j = j0 + static_cast<int>(i);
    for (int k = 0; k < C; ++k) {
      const __m128i c = _mm_cvtsi64_si128(static_cast<long long>(rem_constant(set, C, j, k)));
      acc[k] = _mm_xor_si128(acc[k], _mm_clmulepi64_si128(x, c, 0x00));
    }
  }
}

// Reduces a scaled sum u (C + 2 words) modulo g(x) x^shift in place; finish
// below also writes the register.  The top word is folded in through
// x^(r+64) mod g (unconditionally with ALWAYS_FOLD, which spares bulk loops a
// data-dependent branch); then Barrett: with T the word at x^(r + shift) and
// up, q = floor(T mu / x^64) + T is the quotient by g, and u - q g (x^shift)
// leaves the remainder, left-aligned in the low C words, whose top word is
// register word 0.
template <int C, bool ALWAYS_FOLD = false>
CLMUL_TARGET __attribute__((always_inline)) inline void reduce(const RemainderPlan& pl, uint64_t* u) {
  if (ALWAYS_FOLD || u[C + 1] != 0) {
    const __m128i ov = _mm_cvtsi64_si128(static_cast<long long>(u[C + 1]));
    for (int k = 0; k < C; ++k)
      add_product(u, k,
                  _mm_clmulepi64_si128(
                      ov, _mm_cvtsi64_si128(static_cast<long long>(pl.above_scaled[k])), 0x00));
  }
  const uint64_t top = u[C];
  const __m128i t = _mm_cvtsi64_si128(static_cast<long long>(top));
  const __m128i tm = _mm_clmulepi64_si128(t, _mm_cvtsi64_si128(static_cast<long long>(pl.mu)), 0x00);
  const uint64_t q = top ^ static_cast<uint64_t>(_mm_extract_epi64(tm, 1));
  const __m128i qv = _mm_cvtsi64_si128(static_cast<long long>(q));
  for (int k = 0; k < C; ++k) {
    const __m128i pr =
        _mm_clmulepi64_si128(qv, _mm_cvtsi64_si128(static_cast<long long>(pl.glo_scaled[k])), 0x00);
    u[k] ^= static_cast<uint64_t>(_mm_cvtsi128_si64(pr));
    if (k + 1 < C) u[k + 1] ^= static_cast<uint64_t>(_mm_extract_epi64(pr, 1));
  }
}

// Writes the first pb bytes of the register held in u[C - 1] .. u[0].
template <int C>
inline void store_register(const uint64_t* u, int pb, uint8_t* reg) {
  for (int i = 0; i < C; ++i) {
    const uint64_t w = u[C - 1 - i];
    if (8 * i + 8 <= pb) {
      const uint64_t be = __builtin_bswap64(w);
      std::memcpy(reg + 8 * i, &be, 8);
    } else {
      for (int b = 8 * i; b < pb; ++b) reg[b] = static_cast<uint8_t>(w >> (56 - 8 * (b - 8 * i)));
    }
  }
}

template <int C>
CLMUL_TARGET __attribute__((always_inline)) inline void finish(const RemainderPlan& pl, uint64_t* u,
                                                                uint8_t* reg) {
  reduce<C>(pl, u);
  store_register<C>(u, pl.pb, reg);
}

// Codes of at most 64 parity bits (one residue word), short messages: the
// whole reduction stays in vector registers, which shortens the chain of
// dependent steps that a stream of small codewords waits on.  Returns the
// register as a left-aligned word.
CLMUL_TARGET __attribute__((always_inline)) inline uint64_t one_word_remainder(
    const RemainderPlan& pl, const uint8_t* msg, uint64_t len, int offset, uint64_t clear) {
  const int64_t nw = static_cast<int64_t>((len + 7) / 8);  // at most 4
  uint64_t w[4];
  if (len >= 8 && len <= 16) {
    // Two overlapping loads cover every length from 8 to 16 bytes.
    w[0] = w[1] = 0;
    w[3] = load_be64(msg + len - 8);
    w[2] = len == 8 ? 0 : load_be64(msg) >> (8 * (16 - len));
  } else {
    for (int i = 0; i < 4; ++i) w[i] = message_word(msg, len, nw - 4 + i);
  }
  w[3] &= ~clear;
  // With one word per residue the constants of window words j lie at j.
  const uint64_t* h = pl.last[offset].data() + pl.window - 4;
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 2));
  const __m128i d1 = _mm_set_epi64x(static_cast<long long>(w[3]), static_cast<long long>(w[2]));
  __m128i u = _mm_xor_si128(_mm_clmulepi64_si128(d1, hi, 0x00), _mm_clmulepi64_si128(d1, hi, 0x11));
  if (nw > 2) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
    const __m128i d0 = _mm_set_epi64x(static_cast<long long>(w[1]), static_cast<long long>(w[0]));
    u = _mm_xor_si128(u, _mm_xor_si128(_mm_clmulepi64_si128(d0, lo, 0x00),
                                       _mm_clmulepi64_si128(d0, lo, 0x11)));
  }
  // u = T x^64 + L: q = T + floor(T mu / x^64) lands in the high half of
  // u ^ T mu, and L + (q g mod x^64) in the low half of u ^ q g.
  const __m128i mu = _mm_cvtsi64_si128(static_cast<long long>(pl.mu));
  const __m128i q = _mm_xor_si128(u, _mm_clmulepi64_si128(u, mu, 0x01));
  const __m128i g = _mm_cvtsi64_si128(static_cast<long long>(pl.glo_scaled[0]));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(u, _mm_clmulepi64_si128(q, g, 0x01))));
}

// Writes the first pb bytes of a left-aligned register word; with room for
// a whole word behind them it stores all eight.
inline void store_register_word(uint64_t r, int pb, bool room, uint8_t* reg) {
  if (pb == 8 || room) {
    const uint64_t be = __builtin_bswap64(r);
    std::memcpy(reg, &be, 8);
  } else {
    for (int b = 0; b < pb; ++b) reg[b] = static_cast<uint8_t>(r >> (56 - 8 * b));
  }
}

// Copies k bytes, 8 <= k <= 32, with two overlapping moves.
inline void copy_small(uint8_t* to, const uint8_t* from, uint64_t k) {
  if (k >= 16) {
    uint8_t a[16], b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + k - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + k - 16, b, 16);
  } else {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + k - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + k - 8, &b, 8);
  }
}

}  // namespace

CLMUL_TARGET void rem_short_one_word(const RemainderPlan& pl, const uint8_t* msg, uint64_t len,
                                     int offset, uint64_t clear, uint8_t* reg) {
  store_register_word(one_word_remainder(pl, msg, len, offset, clear), pl.pb, false, reg);
}

CLMUL_TARGET void rem_encode_small(const RemainderPlan& pl, const uint8_t* data, uint64_t count,
                                   uint64_t k, uint8_t* out) {
  const uint64_t n = k + static_cast<uint64_t>(pl.pb);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* d = data + i * k;
    uint8_t* o = out + i * n;
    const uint64_t r = one_word_remainder(pl, d, k, REM_OFFSET_PARITY, 0);
    copy_small(o, d, k);
    // All but the last parity may spill into the next codeword, written next.
    store_register_word(r, pl.pb, i + 1 < count, o + k);
  }
}

CLMUL_TARGET uint64_t rem_strip_clean_small(const RemainderPlan& pl, const uint8_t* in,
                                            uint64_t count, uint64_t k, uint8_t* out) {
  const uint64_t n = k + static_cast<uint64_t>(pl.pb);
  const uint64_t clear = (uint64_t{1} << pl.pad) - 1;
  uint64_t i = 0;
  for (; i < count; ++i) {
    const uint8_t* cw = in + i * n;
    if (one_word_remainder(pl, cw, n, REM_OFFSET_CODEWORD, clear) != 0) break;
    copy_small(out + i * k, cw, k);
  }
  return i;
}

namespace {

template <int C>
CLMUL_TARGET void short_remainder(const RemainderPlan& pl, const uint8_t* msg, uint64_t len,
                                  int offset, uint64_t clear, uint8_t* reg) {
  if (C == 1) return rem_short_one_word(pl, msg, len, offset, clear, reg);
  __m128i acc[C];
  sum_short<C>(pl, msg, len, pl.last[offset], clear, acc);
  uint64_t u[C + 2] = {};
  for (int k = 0; k < C; ++k) add_product(u, k, acc[k]);
  finish<C>(pl, u, reg);
}

template <int C>
CLMUL_TARGET void finish_any(const RemainderPlan& pl, const uint64_t* u_in, uint8_t* reg) {
  uint64_t u[C + 2];
  for (int k = 0; k < C + 2; ++k) u[k] = u_in[k];
  finish<C>(pl, u, reg);
}

// The carry of a window from N accumulators, acc[k] being a 128-bit sum whose
// low half belongs at word k: word pair m (words 2m, 2m+1) takes acc[2m]
// whole, the high half of acc[2m-1] and the low half of acc[2m+1].
template <int N>
CLMUL_TARGET inline __m128i carry_pair(const __m128i* acc, int m) {
  __m128i p = 2 * m < N ? acc[2 * m] : _mm_setzero_si128();
  if (2 * m - 1 >= 0 && 2 * m - 1 < N) p = _mm_xor_si128(p, _mm_srli_si128(acc[2 * m - 1], 8));
  if (2 * m + 1 < N) p = _mm_xor_si128(p, _mm_slli_si128(acc[2 * m + 1], 8));
  return p;
}

// Swaps the two 64-bit halves: window order runs from the most significant
// word down, residue order from the least significant word up.
CLMUL_TARGET inline __m128i swap_halves(__m128i v) { return _mm_shuffle_epi32(v, 0x4e); }

// The end of a kernel: with FINISH, the local sum plus u (if given) reduced
// into reg; without, nothing (the sum went to u).
template <int C, bool FINISH>
CLMUL_TARGET __attribute__((always_inline)) inline void conclude(const RemainderPlan& pl,
                                                                  uint64_t* local,
                                                                  const uint64_t* u, uint8_t* reg) {
  if constexpr (FINISH) {
    if (u != nullptr)
      for (int k = 0; k < C + 2; ++k) local[k] ^= u[k];
    finish<C>(pl, local, reg);
  }
}

// Where the windows of a message lie: nwin windows of K words, the first of
// which holds only `head` words (1..K), the rest of it being zero words.
struct Windows {
  int64_t nwin;
  int64_t head;
  uint64_t shift;  // word i >= 1 starts at byte 8 i - shift
};

inline Windows windows_of(uint64_t len, int K) {
  const int64_t nwords = static_cast<int64_t>((len + 7) / 8);
  Windows w;
  w.nwin = (nwords + K - 1) / K;
  w.head = nwords - K * (w.nwin - 1);
  w.shift = (8 - len % 8) % 8;
  return w;
}

// 128-bit PCLMULQDQ, two words per vector, one product per word and residue
// word.
template <int C, bool FINISH>
CLMUL_TARGET void sum_clmul(const RemainderPlan& pl, const uint8_t* msg, uint64_t len, int offset, uint64_t clear, uint64_t* u, uint8_t* reg) {
  // With FINISH the sum stays local (u, if given, is added to it) and is
  // reduced into reg at once; otherwise it is XORed into u.
  uint64_t local[C + 2] = {};
  uint64_t* out = FINISH ? local : u;
  constexpr int K = rem_window_words(C);
  constexpr int G = K / 2;       // 128-bit groups per window
  constexpr int NP = C / 2 + 1;  // carry pairs: words 0..C
  if (len <= REM_SHORT_BYTES) {
    __m128i acc[C];
    sum_short<C>(pl, msg, len, pl.last[offset], clear, acc);
    for (int k = 0; k < C; ++k) add_product(out, k, acc[k]);
    return conclude<C, FINISH>(pl, local, u, reg);
  }
  const Windows win = windows_of(len, K);
  const __m128i clear_last = _mm_set_epi64x(static_cast<long long>(clear), 0);
  const __m128i bswap = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  __m128i inject[NP];
  for (int m = 0; m < NP; ++m) inject[m] = _mm_setzero_si128();
  const int g0 = G - static_cast<int>((win.head + 1) / 2);  // first group of the first window
  const int64_t z = 2 * (G - g0) - win.head;                // zero words before the message
  for (int64_t w = 0; w < win.nwin; ++w) {
    const bool final = w + 1 == win.nwin;
    const uint64_t* set = final ? pl.last[offset].data() : pl.fold.data();
    const __m128i cm = final ? clear_last : _mm_setzero_si128();
    __m128i acc[C];
    for (int k = 0; k < C; ++k) acc[k] = _mm_setzero_si128();
    if (w == 0) {
      // The first window: groups from g0 on, the first one built word by word.
      for (int g = g0; g < G; ++g) {
        const int64_t s = 2 * (g - g0) - z;
        __m128i d;
        if (s <= 0)
          d = _mm_set_epi64x(static_cast<long long>(message_word(msg, len, s + 1)),
                             static_cast<long long>(message_word(msg, len, s)));
        else
          d = _mm_shuffle_epi8(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(msg + 8 * s - win.shift)), bswap);
        if (g == G - 1) d = _mm_andnot_si128(cm, d);
        const int j = 2 * g;
        for (int k = 0; k < C; ++k) {
          const __m128i c = _mm_loadu_si128(
              reinterpret_cast<const __m128i*>(set + ((j / 4) * C + k) * 4 + j % 4));
          acc[k] = _mm_xor_si128(acc[k], _mm_xor_si128(_mm_clmulepi64_si128(d, c, 0x00),
                                                       _mm_clmulepi64_si128(d, c, 0x11)));
        }
      }
    } else {
      const uint8_t* p = msg + 8 * (win.head + K * (w - 1)) - win.shift;
#pragma GCC unroll 64
      for (int g = 0; g < G; ++g) {
        __m128i d =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), bswap);
        if (g == G - 1) d = _mm_andnot_si128(cm, d);
        const int m = G - 1 - g;
        if (m < NP) d = _mm_xor_si128(d, inject[m]);
        const int j = 2 * g;
#pragma GCC unroll 16
        for (int k = 0; k < C; ++k) {
          const __m128i c = _mm_loadu_si128(
              reinterpret_cast<const __m128i*>(set + ((j / 4) * C + k) * 4 + j % 4));
          acc[k] = _mm_xor_si128(acc[k], _mm_xor_si128(_mm_clmulepi64_si128(d, c, 0x00),
                                                       _mm_clmulepi64_si128(d, c, 0x11)));
        }
        // Running sums, not XOR trees over the unrolled window (see below).
        for (int k = 0; k < C; ++k) asm("" : "+x"(acc[k]));
      }
    }
    if (final) {
      for (int k = 0; k < C; ++k) add_product(out, k, acc[k]);
    } else {
      for (int m = 0; m < NP; ++m) inject[m] = swap_halves(carry_pair<C>(acc, m));
    }
  }
  conclude<C, FINISH>(pl, local, u, reg);
}

// Products of one group of four window words (two pairs) with its constants,
// Karatsuba style: per 128-bit chunk of the constant a1 b1, a0 b0 and
// (a1 + a0)(b1 + b0), three products instead of four.  acc[p] sums 128-bit
// values whose low half belongs at word p, p = 0..C.
template <int C>
VPCLMUL_TARGET __attribute__((always_inline)) inline void pair_products(__m256i d, const uint64_t* k,
                                                                         __m256i* acc) {
  const __m256i dm = _mm256_xor_si256(d, _mm256_shuffle_epi32(d, 0x4e));  // a1 ^ a0 twice
#pragma GCC unroll 16
  for (int c = 0; c < C / 2; ++c) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + c * 8));
    const __m256i bm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + c * 8 + 4));
    const __m256i hh = _mm256_clmulepi64_epi128(d, b, 0x00);
    const __m256i ll = _mm256_clmulepi64_epi128(d, b, 0x11);
    const __m256i mm = _mm256_clmulepi64_epi128(dm, bm, 0x00);
    acc[2 * c] = _mm256_xor_si256(acc[2 * c], ll);
    acc[2 * c + 2] = _mm256_xor_si256(acc[2 * c + 2], hh);
    acc[2 * c + 1] = _mm256_xor_si256(acc[2 * c + 1], _mm256_xor_si256(mm, _mm256_xor_si256(hh, ll)));
  }
  if (C % 2 == 1) {
    constexpr int c = C / 2;
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + c * 8));
    acc[2 * c + 1] = _mm256_xor_si256(acc[2 * c + 1], _mm256_clmulepi64_epi128(d, b, 0x00));
    acc[2 * c] = _mm256_xor_si256(acc[2 * c], _mm256_clmulepi64_epi128(d, b, 0x11));
  }
  // Keep each accumulator a running sum: without this the compiler regroups
  // the XORs of a whole unrolled window into trees and spills the products.
  for (int p = 0; p <= C; ++p) asm("" : "+x"(acc[p]));
}

// 256-bit VPCLMULQDQ, four words per vector, Karatsuba products of pairs.
template <int C, bool FINISH>
VPCLMUL_TARGET void sum_vpclmul(const RemainderPlan& pl, const uint8_t* msg, uint64_t len,
                                int offset, uint64_t clear, uint64_t* u, uint8_t* reg) {
  // With FINISH the sum stays local (u, if given, is added to it) and is
  // reduced into reg at once; otherwise it is XORed into u.
  uint64_t local[C + 2] = {};
  uint64_t* out = FINISH ? local : u;
  constexpr int K = rem_window_words(C);
  constexpr int G = K / 4;             // 256-bit groups per window
  constexpr int NA = C + 1;            // accumulators at word offsets 0..C
  constexpr int NP = (C + 3) / 2;      // carry pairs: words 0..C+1
  constexpr int NQ = (C + 5) / 4;      // groups that receive the carry
  constexpr int KS = (C + 1) / 2 * 8;  // constant words per group
  if (len <= REM_SHORT_BYTES) {
    __m128i acc[C];
    sum_short<C>(pl, msg, len, pl.last[offset], clear, acc);
    for (int k = 0; k < C; ++k) add_product(out, k, acc[k]);
    return conclude<C, FINISH>(pl, local, u, reg);
  }
  const Windows win = windows_of(len, K);
  const __m256i clear_last = _mm256_set_epi64x(static_cast<long long>(clear), 0, 0, 0);
  const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                                         6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  __m256i inject[NQ];
  for (int q = 0; q < NQ; ++q) inject[q] = _mm256_setzero_si256();
  const int g0 = G - static_cast<int>((win.head + 3) / 4);
  const int64_t z = 4 * (G - g0) - win.head;
  for (int64_t w = 0; w < win.nwin; ++w) {
    const bool final = w + 1 == win.nwin;
    const uint64_t* set = final ? pl.pair_last[offset].data() : pl.pair_fold.data();
    const __m256i cm = final ? clear_last : _mm256_setzero_si256();
    __m256i acc[NA];
    for (int p = 0; p < NA; ++p) acc[p] = _mm256_setzero_si256();
    if (w == 0) {
      // The first window: groups from g0 on, the first one built word by word.
      for (int g = g0; g < G; ++g) {
        const int64_t s = 4 * (g - g0) - z;
        __m256i d;
        if (s <= 0)
          d = _mm256_set_epi64x(static_cast<long long>(message_word(msg, len, s + 3)),
                                static_cast<long long>(message_word(msg, len, s + 2)),
                                static_cast<long long>(message_word(msg, len, s + 1)),
                                static_cast<long long>(message_word(msg, len, s)));
        else
          d = _mm256_shuffle_epi8(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(msg + 8 * s - win.shift)), bswap);
        if (g == G - 1) d = _mm256_andnot_si256(cm, d);
        pair_products<C>(d, set + g * KS, acc);
      }
    } else {
      const uint8_t* p = msg + 8 * (win.head + K * (w - 1)) - win.shift;
#pragma GCC unroll 64
      for (int g = 0; g < G; ++g) {
        __m256i d = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * g)), bswap);
        if (g == G - 1) d = _mm256_andnot_si256(cm, d);
        const int q = G - 1 - g;
        if (q < NQ) d = _mm256_xor_si256(d, inject[q]);
        pair_products<C>(d, set + g * KS, acc);
      }
    }
    __m128i half[NA];
    for (int p = 0; p < NA; ++p)
      half[p] = _mm_xor_si128(_mm256_castsi256_si128(acc[p]), _mm256_extracti128_si256(acc[p], 1));
    if (final) {
      for (int p = 0; p < NA; ++p) add_product(out, p, half[p]);
    } else {
      __m128i pair[2 * NQ];
      for (int m = 0; m < 2 * NQ; ++m)
        pair[m] = m < NP ? swap_halves(carry_pair<NA>(half, m)) : _mm_setzero_si128();
      // Group q holds residue words 4q+3 .. 4q in its four lanes.
      for (int q = 0; q < NQ; ++q) inject[q] = _mm256_set_m128i(pair[2 * q], pair[2 * q + 1]);
    }
  }
  conclude<C, FINISH>(pl, local, u, reg);
}

// ---- bulk messages of one length, several at a time ----------------------------
//
// A blob of a short code is a run of messages that all have the same length,
// so their word layout and constants are the same.  Each message is summed
// against its whole-message constants (RemainderPlan::Direct), and N messages
// go through the groups side by side: their products and reductions are
// independent chains that overlap, instead of each message waiting for the
// latency of the one before.

// Messages processed side by side for C residue words: as many as keep the
// accumulators (C + 1 per message) and the constants in the 16 vector
// registers.
constexpr int direct_interleave(int C) { return C == 1 ? 4 : C == 2 ? 3 : C <= 4 ? 2 : 1; }

// Ones at the bytes of a first group that belong to the message, in the word
// order of the loads (big-endian words): the first `before` bytes are zero.
VPCLMUL_TARGET inline __m256i head_mask(uint64_t before, __m256i bswap) {
  alignas(32) uint8_t m[32];
  for (uint64_t i = 0; i < 32; ++i) m[i] = i < before ? 0 : 0xff;
  return _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(m)), bswap);
}

// Remainders of N messages of dp.len bytes at msg + n stride into res[n]
// (register words in res[n][C - 1] .. res[n][0]); for one or two residue
// words into vres[n] instead (register word 0 in the high lane for two, the
// low lane for one).  The first group of a
// message is loaded from before its start and masked, except for the first
// message of a call when `first` is set: its first group is built word by
// word, so nothing before the caller's buffer is read.
template <int C, int N>
VPCLMUL_TARGET __attribute__((always_inline)) inline void direct_remainders(
    const RemainderPlan& pl, const RemainderPlan::Direct& dp, const uint8_t* msg, uint64_t stride,
    bool first, __m256i hmask, __m256i bswap, uint64_t clear, uint64_t (*res)[C + 2],
    __m128i* vres) {
  constexpr int NA = C + 1;
  constexpr int KS = (C + 1) / 2 * 8;
  const uint64_t len = dp.len, before = dp.before;
  const int G = dp.groups;  // at least 2: messages are longer than one group
  const uint64_t* set = dp.pair.data();
  __m256i acc[N][NA];
  for (int n = 0; n < N; ++n)
    for (int p = 0; p < NA; ++p) acc[n][p] = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    const uint8_t* m = msg + static_cast<uint64_t>(n) * stride;
    __m256i d;
    if (n == 0 && first) {
      const int64_t z = static_cast<int64_t>(4 * G) - static_cast<int64_t>((len + 7) / 8);
      d = _mm256_set_epi64x(static_cast<long long>(message_word(m, len, 3 - z)),
                            static_cast<long long>(message_word(m, len, 2 - z)),
                            static_cast<long long>(message_word(m, len, 1 - z)),
                            static_cast<long long>(message_word(m, len, -z)));
    } else {
      d = _mm256_and_si256(
          _mm256_shuffle_epi8(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m - before)), bswap),
          hmask);
    }
    pair_products<C>(d, set, acc[n]);
  }
  const __m256i cm = _mm256_set_epi64x(static_cast<long long>(clear), 0, 0, 0);
  for (int g = 1; g < G; ++g) {
    const uint64_t at = 32 * static_cast<uint64_t>(g) - before;
#pragma GCC unroll 8
    for (int n = 0; n < N; ++n) {
      __m256i d = _mm256_shuffle_epi8(
          _mm256_loadu_si256(
              reinterpret_cast<const __m256i*>(msg + static_cast<uint64_t>(n) * stride + at)),
          bswap);
      if (g == G - 1) d = _mm256_andnot_si256(cm, d);
      pair_products<C>(d, set + g * KS, acc[n]);
    }
  }
  if constexpr (C == 1) {
    // One residue word: the sum u2 x^128 + u1 x^64 + u0 and its reduction
    // stay in vector registers (u2 folded in through x^(r+64) mod g, then
    // Barrett on u1 as in one_word_remainder).
    const __m128i above = _mm_cvtsi64_si128(static_cast<long long>(pl.above_scaled[0]));
    const __m128i mu = _mm_cvtsi64_si128(static_cast<long long>(pl.mu));
    const __m128i g = _mm_cvtsi64_si128(static_cast<long long>(pl.glo_scaled[0]));
#pragma GCC unroll 8
    for (int n = 0; n < N; ++n) {
      const __m128i a0 = _mm_xor_si128(_mm256_castsi256_si128(acc[n][0]),
                                       _mm256_extracti128_si256(acc[n][0], 1));
      const __m128i a1 = _mm_xor_si128(_mm256_castsi256_si128(acc[n][1]),
                                       _mm256_extracti128_si256(acc[n][1], 1));
      __m128i u = _mm_xor_si128(a0, _mm_slli_si128(a1, 8));
      u = _mm_xor_si128(u, _mm_clmulepi64_si128(a1, above, 0x01));
      const __m128i q = _mm_xor_si128(u, _mm_clmulepi64_si128(u, mu, 0x01));
      vres[n] = _mm_xor_si128(u, _mm_clmulepi64_si128(q, g, 0x01));
    }
    return;
  }
  if constexpr (C == 2) {
    // Two residue words: the sum of four words u3..u0 stays in two vectors,
    // lo = (u1, u0) and hi = (u3, u2).  u3 is folded in through
    // x^(r+64) mod g = a1 x^64 + a0 (u3 a0 at words 0-1, u3 a1 at words 1-2),
    // then Barrett on the new u2 = T: q = T + floor(T mu / x^64), and
    // lo - q g (x^shift) below x^128 is the left-aligned remainder.
    const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pl.above_scaled));
    const __m128i mu = _mm_cvtsi64_si128(static_cast<long long>(pl.mu));
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pl.glo_scaled));
#pragma GCC unroll 8
    for (int n = 0; n < N; ++n) {
      const __m128i a0 = _mm_xor_si128(_mm256_castsi256_si128(acc[n][0]),
                                       _mm256_extracti128_si256(acc[n][0], 1));
      const __m128i a1 = _mm_xor_si128(_mm256_castsi256_si128(acc[n][1]),
                                       _mm256_extracti128_si256(acc[n][1], 1));
      const __m128i a2 = _mm_xor_si128(_mm256_castsi256_si128(acc[n][2]),
                                       _mm256_extracti128_si256(acc[n][2], 1));
      __m128i lo = _mm_xor_si128(a0, _mm_slli_si128(a1, 8));
      const __m128i hi = _mm_xor_si128(a2, _mm_srli_si128(a1, 8));
      const __m128i p1 = _mm_clmulepi64_si128(hi, above, 0x11);
      lo = _mm_xor_si128(lo, _mm_xor_si128(_mm_clmulepi64_si128(hi, above, 0x01),
                                           _mm_slli_si128(p1, 8)));
      const __m128i t = _mm_xor_si128(hi, _mm_srli_si128(p1, 8));
      const __m128i q = _mm_xor_si128(t, _mm_srli_si128(_mm_clmulepi64_si128(t, mu, 0x00), 8));
      lo = _mm_xor_si128(lo, _mm_xor_si128(_mm_clmulepi64_si128(q, g, 0x00),
                                           _mm_slli_si128(_mm_clmulepi64_si128(q, g, 0x10), 8)));
      vres[n] = lo;
    }
    return;
  }
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    uint64_t* u = res[n];
    for (int k = 0; k < C + 2; ++k) u[k] = 0;
    for (int p = 0; p < NA; ++p)
      add_product(u, p,
                  _mm_xor_si128(_mm256_castsi256_si128(acc[n][p]),
                                _mm256_extracti128_si256(acc[n][p], 1)));
    reduce<C, true>(pl, u);
  }
}

VPCLMUL_TARGET inline __m256i bswap_words() {
  return _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2,
                          1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
}

// Copies k bytes, from 32 on with 256-bit moves, the last one overlapping:
// the length of a bulk message is not a constant, and a library call per
// codeword costs more than the copy.
VPCLMUL_TARGET inline void copy_block(uint8_t* to, const uint8_t* from, uint64_t k) {
  if (k < 32) {
    std::memcpy(to, from, static_cast<size_t>(k));
    return;
  }
  uint64_t o = 0;
  for (; o + 32 < k; o += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + o),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + o)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + k - 32),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + k - 32)));
}

// Writes the first pb bytes of a register held in a vector (see
// direct_remainders); with room for 16 bytes behind them it stores them all.
template <int C>
VPCLMUL_TARGET inline void store_vector_register(__m128i v, int pb, bool room, uint8_t* reg) {
  if constexpr (C == 1) {
    store_register_word(static_cast<uint64_t>(_mm_cvtsi128_si64(v)), pb, room, reg);
  } else {
    const __m128i be = _mm_shuffle_epi8(
        v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    if (room) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(reg), be);
    } else {
      alignas(16) uint8_t b[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(b), be);
      std::memcpy(reg, b, static_cast<size_t>(pb));
    }
  }
}

// Whether a register held in a vector is zero.
template <int C>
VPCLMUL_TARGET inline bool vector_register_zero(__m128i v) {
  if constexpr (C == 1) return _mm_cvtsi128_si64(v) == 0;
  else return _mm_testz_si128(v, v) != 0;
}

template <int C>
VPCLMUL_TARGET void encode_direct(const RemainderPlan& pl, const uint8_t* data, uint64_t count,
                                  uint64_t k, uint8_t* out) {
  constexpr int N = direct_interleave(C);
  constexpr bool V = C <= 2;  // the remainders come in vectors
  const RemainderPlan::Direct& dp = pl.direct[0];
  const __m256i bswap = bswap_words();
  const __m256i hm = head_mask(dp.before, bswap);
  const uint64_t n = k + static_cast<uint64_t>(pl.pb);
  uint64_t i = 0;
  uint64_t res[N][C + 2];
  __m128i vres[N];
  // Codeword at of the blob: its data, then its parity; all but the last
  // parity may spill into the next codeword, written after it.
  const auto put = [&](uint64_t at, int j) {
    copy_block(out + at * n, data + at * k, k);
    if constexpr (V)
      store_vector_register<C>(vres[j], pl.pb, at + 1 < count, out + at * n + k);
    else
      store_register<C>(res[j], pl.pb, out + at * n + k);
  };
  for (; i + N <= count; i += N) {
    direct_remainders<C, N>(pl, dp, data + i * k, k, i == 0, hm, bswap, 0, res, vres);
    for (int j = 0; j < N; ++j) put(i + j, j);
  }
  for (; i < count; ++i) {
    direct_remainders<C, 1>(pl, dp, data + i * k, k, i == 0, hm, bswap, 0, res, vres);
    put(i, 0);
  }
}

template <int C>
VPCLMUL_TARGET uint64_t strip_direct(const RemainderPlan& pl, const uint8_t* in, uint64_t count,
                                     uint64_t k, uint8_t* out) {
  constexpr int N = direct_interleave(C);
  constexpr bool V = C <= 2;
  const RemainderPlan::Direct& dp = pl.direct[1];
  const __m256i bswap = bswap_words();
  const __m256i hm = head_mask(dp.before, bswap);
  const uint64_t n = dp.len;
  const uint64_t clear = (uint64_t{1} << pl.pad) - 1;
  uint64_t i = 0;
  uint64_t res[N][C + 2];
  __m128i vres[N];
  const auto take = [&](uint64_t at, int j) {
    if constexpr (V) {
      if (!vector_register_zero<C>(vres[j])) return false;
    } else {
      uint64_t any = 0;
      for (int w = 0; w < C; ++w) any |= res[j][w];
      if (any != 0) return false;
    }
    copy_block(out + at * k, in + at * n, k);
    return true;
  };
  for (; i + N <= count; i += N) {
    direct_remainders<C, N>(pl, dp, in + i * n, n, i == 0, hm, bswap, clear, res, vres);
    for (int j = 0; j < N; ++j)
      if (!take(i + j, j)) return i + j;
  }
  for (; i < count; ++i) {
    direct_remainders<C, 1>(pl, dp, in + i * n, n, i == 0, hm, bswap, clear, res, vres);
    if (!take(i, 0)) return i;
  }
  return count;
}

using EncodeBulkFn = void (*)(const RemainderPlan&, const uint8_t*, uint64_t, uint64_t, uint8_t*);
using StripBulkFn = uint64_t (*)(const RemainderPlan&, const uint8_t*, uint64_t, uint64_t,
                                 uint8_t*);
template <int... I>
constexpr std::array<EncodeBulkFn, sizeof...(I)> direct_encoders(std::integer_sequence<int, I...>) {
  return {&encode_direct<I + 1>...};
}
template <int... I>
constexpr std::array<StripBulkFn, sizeof...(I)> direct_strippers(std::integer_sequence<int, I...>) {
  return {&strip_direct<I + 1>...};
}

using SumFn = void (*)(const RemainderPlan&, const uint8_t*, uint64_t, int, uint64_t, uint64_t*,
                       uint8_t*);
using FinishFn = void (*)(const RemainderPlan&, const uint64_t*, uint8_t*);
using ShortFn = void (*)(const RemainderPlan&, const uint8_t*, uint64_t, int, uint64_t, uint8_t*);

template <bool F, int... I>
constexpr std::array<SumFn, sizeof...(I)> clmul_sums(std::integer_sequence<int, I...>) {
  return {&sum_clmul<I + 1, F>...};
}
template <bool F, int... I>
constexpr std::array<SumFn, sizeof...(I)> vpclmul_sums(std::integer_sequence<int, I...>) {
  return {&sum_vpclmul<I + 1, F>...};
}
template <int... I>
constexpr std::array<FinishFn, sizeof...(I)> finishes(std::integer_sequence<int, I...>) {
  return {&finish_any<I + 1>...};
}
template <int... I>
constexpr std::array<ShortFn, sizeof...(I)> shorts(std::integer_sequence<int, I...>) {
  return {&short_remainder<I + 1>...};
}
constexpr auto kWordCounts = std::make_integer_sequence<int, kMaxWords>{};
constexpr auto kClmulSums = clmul_sums<false>(kWordCounts);
constexpr auto kVpclmulSums = vpclmul_sums<false>(kWordCounts);
constexpr auto kClmulRemainders = clmul_sums<true>(kWordCounts);
constexpr auto kVpclmulRemainders = vpclmul_sums<true>(kWordCounts);
constexpr auto kFinishes = finishes(kWordCounts);
constexpr auto kShorts = shorts(kWordCounts);
constexpr auto kDirectEncoders = direct_encoders(kWordCounts);
constexpr auto kDirectStrippers = direct_strippers(kWordCounts);

}  // namespace

bool rem_cpu_has_clmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool rem_cpu_has_vpclmul() {
  __builtin_cpu_init();
  return rem_cpu_has_clmul() && __builtin_cpu_supports("avx2") &&
         __builtin_cpu_supports("vpclmulqdq");
}

void rem_sum_clmul(const RemainderPlan& plan, const uint8_t* msg, uint64_t len, int offset,
                   uint64_t clear, uint64_t* u) {
  if (len > 0)
    kClmulSums[static_cast<size_t>(plan.words - 1)](plan, msg, len, offset, clear, u, nullptr);
}

void rem_sum_vpclmul(const RemainderPlan& plan, const uint8_t* msg, uint64_t len, int offset,
                     uint64_t clear, uint64_t* u) {
  if (len > 0)
    kVpclmulSums[static_cast<size_t>(plan.words - 1)](plan, msg, len, offset, clear, u, nullptr);
}

void rem_remainder_clmul(const RemainderPlan& plan, const uint8_t* msg, uint64_t len, int offset,
                         uint64_t clear, const uint64_t* add, uint8_t* reg) {
  kClmulRemainders[static_cast<size_t>(plan.words - 1)](plan, msg, len, offset, clear,
                                                         const_cast<uint64_t*>(add), reg);
}

void rem_remainder_vpclmul(const RemainderPlan& plan, const uint8_t* msg, uint64_t len, int offset,
                           uint64_t clear, const uint64_t* add, uint8_t* reg) {
  kVpclmulRemainders[static_cast<size_t>(plan.words - 1)](plan, msg, len, offset, clear,
                                                           const_cast<uint64_t*>(add), reg);
}

void rem_finish_clmul(const RemainderPlan& plan, const uint64_t* u, uint8_t* reg) {
  kFinishes[static_cast<size_t>(plan.words - 1)](plan, u, reg);
}

void rem_short_clmul(const RemainderPlan& plan, const uint8_t* msg, uint64_t len, int offset,
                     uint64_t clear, uint8_t* reg) {
  kShorts[static_cast<size_t>(plan.words - 1)](plan, msg, len, offset, clear, reg);
}

void rem_encode_direct(const RemainderPlan& plan, const uint8_t* data, uint64_t count, uint64_t k,
                       uint8_t* out) {
  kDirectEncoders[static_cast<size_t>(plan.words - 1)](plan, data, count, k, out);
}

uint64_t rem_strip_clean_direct(const RemainderPlan& plan, const uint8_t* in, uint64_t count,
                                uint64_t k, uint8_t* out) {
  return kDirectStrippers[static_cast<size_t>(plan.words - 1)](plan, in, count, k, out);
}

#else  // not x86-64: the folding paths are never selected

bool rem_cpu_has_clmul() { return false; }
bool rem_cpu_has_vpclmul() { return false; }

#endif
