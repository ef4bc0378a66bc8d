// The algebraic repair kernels with products by carry-less multiplication:
// one PCLMULQDQ forms the 2m-1 bit product of two elements, and Barrett
// reduction (two more carry-less products with mu = x^(2m) div p_m and with
// p_m) brings it back below degree m without tables, so the kernels stay
// out of the 16 MiB power tables of the large fields.  Everything in this
// file is compiled for PCLMULQDQ; it runs only after the CPU reported it.
#include <cstdint>
#include <cstring>

#include "bch/decoder.h"
#include "bch/gf.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#pragma GCC target("pclmul")
#define KESTO_HAVE_CLMUL 1
#endif

#include "bch/roots_kernel.h"

#ifdef KESTO_HAVE_CLMUL
namespace {

inline uint64_t clmul(uint64_t a, uint64_t b) {
  const __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                         _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

struct ClmulField {
  int m;
  uint32_t n;
  uint32_t prim;
  uint64_t mu;  // x^(2m) div p_m, degree m
  const GaloisField* gf;

  explicit ClmulField(const GaloisField* field)
      : m(field->m), n(field->n), prim(field->prim), mu(0), gf(field) {
    // Long division of x^(2m) by p_m, one quotient bit per step.
    uint64_t rem = uint64_t{1} << (2 * m);
    for (int bit = 2 * m; bit >= m; --bit) {
      if ((rem >> bit & 1u) == 0) continue;
      mu |= uint64_t{1} << (bit - m);
      rem ^= uint64_t{prim} << (bit - m);
    }
  }

  uint32_t mul(uint32_t a, uint32_t b) const {
    const uint64_t prod = clmul(a, b);  // degree <= 2m - 2
    const uint64_t q = clmul(prod >> m, mu) >> m;
    return static_cast<uint32_t>(prod ^ clmul(q, prim));
  }
  uint32_t inv(uint32_t a) const { return gf->exp[n - gf->log[a]]; }
};

}  // namespace

bool bch_clmul_supported() { return __builtin_cpu_supports("pclmul"); }

int bch_repair_clmul(const GaloisField* gf, const uint8_t* cw, uint64_t len, int p, int t,
                     const uint8_t* reg, uint8_t* out, int32_t* corrected) {
  return k_repair(ClmulField(gf), gf, cw, len, p, t, reg, out, corrected);
}

int bch_locate_clmul(const GaloisField* gf, const uint32_t* sigma, int L, uint64_t nbits,
                     uint64_t* positions) {
  uint32_t locators[kMaxDeg];
  return k_locate(ClmulField(gf), gf, sigma, L, nbits, locators, positions);
}

#else

bool bch_clmul_supported() { return false; }

int bch_repair_clmul(const GaloisField*, const uint8_t*, uint64_t, int, int, const uint8_t*,
                     uint8_t*, int32_t*) {
  return -1;
}

int bch_locate_clmul(const GaloisField*, const uint32_t*, int, uint64_t, uint64_t*) { return -1; }

#endif
