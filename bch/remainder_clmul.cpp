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

// Word i of a message of len bytes whose words are aligned to its end.
inline uint64_t message_word(const uint8_t* msg, uint64_t len, uint64_t i) {
  const uint64_t lead = len % 8;
  if (lead == 0) return load_be64(msg + 8 * i);
  if (i > 0) return load_be64(msg + lead + 8 * (i - 1));
  uint64_t v = 0;
  for (uint64_t b = 0; b < lead; ++b) v = v << 8 | msg[b];
  return v;
}

// Adds an accumulator of 128-bit products whose low half belongs at word k.
CLMUL_TARGET inline void add_product(uint64_t* u, int k, __m128i a) {
  u[k] ^= static_cast<uint64_t>(_mm_cvtsi128_si64(a));
  u[k + 1] ^= static_cast<uint64_t>(_mm_extract_epi64(a, 1));
}

// Short messages (at most one window): every word meets its own final
// constant in scalar products.
template <int C>
CLMUL_TARGET void sum_short(const RemainderPlan& pl, const uint8_t* msg, uint64_t len,
                            const std::vector<uint64_t>& set, uint64_t* u) {
  const uint64_t nw = (len + 7) / 8;
  const int j0 = pl.window - static_cast<int>(nw);
  __m128i acc[C];
  for (int k = 0; k < C; ++k) acc[k] = _mm_setzero_si128();
  for (uint64_t i = 0; i < nw; ++i) {
    const __m128i x = _mm_cvtsi64_si128(static_cast<long long>(message_word(msg, len, i)));
    const int j = j0 + static_cast<int>(i);
    for (int k = 0; k < C; ++k) {
      const __m128i c = _mm_cvtsi64_si128(static_cast<long long>(rem_constant(set, C, j, k)));
      acc[k] = _mm_xor_si128(acc[k], _mm_clmulepi64_si128(x, c, 0x00));
    }
  }
  for (int k = 0; k < C; ++k) add_product(u, k, acc[k]);
}

// The carry of a window: acc[k] holds the 128-bit sum of the products with
// residue word k, so word pair m (words 2m, 2m+1) of the carry takes acc[2m]
// whole, the high half of acc[2m-1] and the low half of acc[2m+1].
template <int C>
CLMUL_TARGET inline __m128i carry_pair(const __m128i* acc, int m) {
  __m128i p = 2 * m < C ? acc[2 * m] : _mm_setzero_si128();
  if (2 * m - 1 >= 0 && 2 * m - 1 < C) p = _mm_xor_si128(p, _mm_srli_si128(acc[2 * m - 1], 8));
  if (2 * m + 1 < C) p = _mm_xor_si128(p, _mm_slli_si128(acc[2 * m + 1], 8));
  return p;
}

// Swaps the two 64-bit halves: window order runs from the most significant
// word down, residue order from the least significant word up.
CLMUL_TARGET inline __m128i swap_halves(__m128i v) { return _mm_shuffle_epi32(v, 0x4e); }

template <int C>
CLMUL_TARGET void sum_clmul(const RemainderPlan& pl, const uint8_t* msg, uint64_t len, int offset,
                            uint64_t* u) {
  constexpr int K = rem_window_words(C);
  constexpr int G = K / 2;      // 128-bit groups per window
  constexpr int NP = C / 2 + 1;  // carry pairs: words 0..C
  const uint64_t nwords = (len + 7) / 8;
  if (nwords <= 4) return sum_short<C>(pl, msg, len, pl.last[offset], u);
  const uint64_t nwin = (nwords + K - 1) / K;
  const uint64_t head = len - 8 * K * (nwin - 1);
  alignas(32) uint8_t first[8 * K] = {};
  std::memcpy(first + 8 * K - head, msg, head);
  const __m128i bswap = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  __m128i inject[NP];
  for (int m = 0; m < NP; ++m) inject[m] = _mm_setzero_si128();
  const uint8_t* p = first;
  for (uint64_t w = 0; w < nwin; ++w) {
    const bool final = w + 1 == nwin;
    const uint64_t* set = final ? pl.last[offset].data() : pl.fold.data();
    __m128i acc[C];
    for (int k = 0; k < C; ++k) acc[k] = _mm_setzero_si128();
    for (int g = 0; g < G; ++g) {
      __m128i d =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), bswap);
      const int m = G - 1 - g;
      if (m < NP) d = _mm_xor_si128(d, inject[m]);
      const int j = 2 * g;
      for (int k = 0; k < C; ++k) {
        const __m128i c = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(set + ((j / 4) * C + k) * 4 + j % 4));
        acc[k] = _mm_xor_si128(acc[k], _mm_xor_si128(_mm_clmulepi64_si128(d, c, 0x00),
                                                     _mm_clmulepi64_si128(d, c, 0x11)));
      }
    }
    if (final) {
      for (int k = 0; k < C; ++k) add_product(u, k, acc[k]);
    } else {
      for (int m = 0; m < NP; ++m) inject[m] = swap_halves(carry_pair<C>(acc, m));
    }
    p = w == 0 ? msg + head : p + 8 * K;
  }
}

template <int C>
VPCLMUL_TARGET void sum_vpclmul(const RemainderPlan& pl, const uint8_t* msg, uint64_t len,
                                int offset, uint64_t* u) {
  constexpr int K = rem_window_words(C);
  constexpr int G = K / 4;             // 256-bit groups per window
  constexpr int NP = C / 2 + 1;        // carry pairs: words 0..C
  constexpr int NQ = (C + 1 + 3) / 4;  // groups that receive the carry
  const uint64_t nwords = (len + 7) / 8;
  if (nwords <= 4) return sum_short<C>(pl, msg, len, pl.last[offset], u);
  const uint64_t nwin = (nwords + K - 1) / K;
  const uint64_t head = len - 8 * K * (nwin - 1);
  alignas(32) uint8_t first[8 * K] = {};
  std::memcpy(first + 8 * K - head, msg, head);
  const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                                         6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  __m256i inject[NQ];
  for (int q = 0; q < NQ; ++q) inject[q] = _mm256_setzero_si256();
  const uint8_t* p = first;
  for (uint64_t w = 0; w < nwin; ++w) {
    const bool final = w + 1 == nwin;
    const uint64_t* set = final ? pl.last[offset].data() : pl.fold.data();
    __m256i acc[C];
    for (int k = 0; k < C; ++k) acc[k] = _mm256_setzero_si256();
    for (int g = 0; g < G; ++g) {
      __m256i d = _mm256_shuffle_epi8(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * g)), bswap);
      const int q = G - 1 - g;
      if (q < NQ) d = _mm256_xor_si256(d, inject[q]);
      for (int k = 0; k < C; ++k) {
        const __m256i c =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(set + (g * C + k) * 4));
        acc[k] = _mm256_xor_si256(acc[k], _mm256_xor_si256(_mm256_clmulepi64_epi128(d, c, 0x00),
                                                           _mm256_clmulepi64_epi128(d, c, 0x11)));
      }
    }
    __m128i half[C];
    for (int k = 0; k < C; ++k)
      half[k] = _mm_xor_si128(_mm256_castsi256_si128(acc[k]), _mm256_extracti128_si256(acc[k], 1));
    if (final) {
      for (int k = 0; k < C; ++k) add_product(u, k, half[k]);
    } else {
      __m128i pair[2 * NQ];
      for (int m = 0; m < 2 * NQ; ++m)
        pair[m] = m < NP ? swap_halves(carry_pair<C>(half, m)) : _mm_setzero_si128();
      // Group q holds residue words 4q+3 .. 4q in its four lanes.
      for (int q = 0; q < NQ; ++q) inject[q] = _mm256_set_m128i(pair[2 * q], pair[2 * q + 1]);
    }
    p = w == 0 ? msg + head : p + 8 * K;
  }
}

using SumFn = void (*)(const RemainderPlan&, const uint8_t*, uint64_t, int, uint64_t*);

template <int... I>
constexpr std::array<SumFn, sizeof...(I)> clmul_sums(std::integer_sequence<int, I...>) {
  return {&sum_clmul<I + 1>...};
}
template <int... I>
constexpr std::array<SumFn, sizeof...(I)> vpclmul_sums(std::integer_sequence<int, I...>) {
  return {&sum_vpclmul<I + 1>...};
}
constexpr auto kClmulSums = clmul_sums(std::make_integer_sequence<int, kMaxWords>{});
constexpr auto kVpclmulSums = vpclmul_sums(std::make_integer_sequence<int, kMaxWords>{});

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
                   uint64_t* u) {
  if (len > 0) kClmulSums[static_cast<size_t>(plan.words - 1)](plan, msg, len, offset, u);
}

void rem_sum_vpclmul(const RemainderPlan& plan, const uint8_t* msg, uint64_t len, int offset,
                     uint64_t* u) {
  if (len > 0) kVpclmulSums[static_cast<size_t>(plan.words - 1)](plan, msg, len, offset, u);
}

CLMUL_TARGET void rem_finish_clmul(const RemainderPlan& pl, const uint64_t* u, uint8_t* reg) {
  const int c = pl.words, top = pl.top;
  // The part of u at and above x^r, 64 bits; q = floor(u / g) from it.
  const uint64_t hi = top == 64 ? u[c] : (u[c - 1] >> top | u[c] << (64 - top));
  const __m128i h = _mm_cvtsi64_si128(static_cast<long long>(hi));
  const __m128i hm = _mm_clmulepi64_si128(h, _mm_cvtsi64_si128(static_cast<long long>(pl.mu)), 0x00);
  const uint64_t q = hi ^ static_cast<uint64_t>(_mm_extract_epi64(hm, 1));
  // u - q g keeps only the bits below x^r, where q x^r does not reach.
  uint64_t res[kMaxWords + 1];
  for (int k = 0; k < c; ++k) res[k] = u[k];
  res[c] = 0;
  const __m128i qv = _mm_cvtsi64_si128(static_cast<long long>(q));
  for (int k = 0; k < c; ++k)
    add_product(res, k, _mm_clmulepi64_si128(qv, _mm_cvtsi64_si128(static_cast<long long>(pl.glo[k])), 0x00));
  if (top < 64) res[c - 1] &= (uint64_t{1} << top) - 1;
  uint64_t words[kMaxWords];
  rem_residue_to_register(res, pl, words);
  rem_register_to_bytes(words, pl.pb, reg);
}

#else  // not x86-64: the folding paths are never selected

bool rem_cpu_has_clmul() { return false; }
bool rem_cpu_has_vpclmul() { return false; }

#endif
