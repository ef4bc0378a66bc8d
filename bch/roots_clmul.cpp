// The algebraic repair kernels with products by carry-less multiplication:
// one PCLMULQDQ forms the 2m-1 bit product of two elements, and Barrett
// reduction (two more carry-less products with mu = x^(2m) div p_m and with
// p_m) brings it back below degree m.  No power tables are used at all, so a
// repair never touches (nor builds) the 16 MiB tables of the large fields:
// powers of alpha by square-and-multiply, inverses as a^(2^m - 2) (Fermat),
// and logarithms by Pohlig-Hellman (the order 2^m - 1 splits into small
// primes for most m), each prime's digits found by baby-step giant-step in
// the subgroup of that order.  Everything in this file is compiled for
// PCLMULQDQ; it runs only after the CPU reported it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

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

struct LogPlan;
const LogPlan& log_plan(int m);

struct ClmulField {
  int m;
  uint32_t n;
  uint32_t prim;
  uint64_t mu;  // x^(2m) div p_m, degree m

  explicit ClmulField(int degree)
      : m(degree), n((1u << degree) - 1u), prim(gf_primitive_poly(degree)), mu(0) {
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
  uint32_t pow(uint32_t a, uint64_t e) const {
    uint32_t r = 1;
    for (; e != 0; e >>= 1) {
      if (e & 1u) r = mul(r, a);
      a = mul(a, a);
    }
    return r;
  }
  // 0 has no inverse; like the tables (alpha^(n - log 0) = alpha^n) it gives 1.
  uint32_t inv(uint32_t a) const { return a == 0 ? 1u : pow(a, n - 1u); }
  uint32_t alpha_pow(uint64_t e) const { return pow(2u, e); }
  uint32_t log(uint32_t a) const;
};

// The prime powers q^e of n = 2^m - 1 and, per prime, the baby steps of the
// subgroup of order q: gamma^j for j < s = ceil(sqrt(q)), gamma = alpha^(n/q),
// sorted by value.
struct PrimePower {
  uint32_t q, e, qe;
  uint32_t s;
  uint32_t giant;  // gamma^-s
  std::vector<std::pair<uint32_t, uint32_t>> baby;  // (gamma^j, j)
};
struct LogPlan {
  std::once_flag once;
  std::vector<PrimePower> factors;
};

void build_log_plan(int m, LogPlan& plan) {
  const ClmulField f(m);
  uint32_t rest = f.n;
  for (uint32_t q = 3; rest > 1; q += 2) {  // n is odd
    if (static_cast<uint64_t>(q) * q > rest) q = rest;
    if (rest % q != 0) continue;
    PrimePower pp{q, 0, 1, 0, 0, {}};
    while (rest % q == 0) {
      rest /= q;
      ++pp.e;
      pp.qe *= q;
    }
    while (static_cast<uint64_t>(pp.s) * pp.s < q) ++pp.s;
    const uint32_t gamma = f.alpha_pow(f.n / q);
    uint32_t v = 1;
    for (uint32_t j = 0; j < pp.s; ++j, v = f.mul(v, gamma)) pp.baby.emplace_back(v, j);
    std::sort(pp.baby.begin(), pp.baby.end());
    pp.giant = f.inv(v);  // v = gamma^s
    plan.factors.push_back(std::move(pp));
  }
}

const LogPlan& log_plan(int m) {
  static LogPlan plans[23];  // built once per m, a few KiB in all
  LogPlan& plan = plans[m];
  std::call_once(plan.once, [&] { build_log_plan(m, plan); });
  return plan;
}

// d with gamma^d = h in the subgroup of order q (h is in it).
uint32_t subgroup_log(const ClmulField& f, const PrimePower& pp, uint32_t h) {
  for (uint32_t i = 0; i <= pp.s; ++i, h = f.mul(h, pp.giant)) {
    const auto it = std::lower_bound(pp.baby.begin(), pp.baby.end(),
                                     std::pair<uint32_t, uint32_t>(h, 0));
    if (it != pp.baby.end() && it->first == h) return (i * pp.s + it->second) % pp.q;
  }
  return 0;  // not reached for an element of the subgroup
}

// x^-1 mod q for x coprime to q.
uint64_t mod_inverse(uint64_t x, uint64_t q) {
  int64_t r0 = static_cast<int64_t>(q), r1 = static_cast<int64_t>(x % q), s0 = 0, s1 = 1;
  while (r1 != 0) {
    const int64_t k = r0 / r1;
    int64_t t = r0 - k * r1;
    r0 = r1;
    r1 = t;
    t = s0 - k * s1;
    s0 = s1;
    s1 = t;
  }
  return static_cast<uint64_t>((s0 % static_cast<int64_t>(q) + static_cast<int64_t>(q)) %
                               static_cast<int64_t>(q));
}

// The i in [0, n) with alpha^i = a; 0 for a = 0, the filler the tables hold.
uint32_t ClmulField::log(uint32_t a) const {
  if (a == 0) return 0;
  const LogPlan& plan = log_plan(m);
  uint64_t result = 0, modulus = 1;
  for (const PrimePower& pp : plan.factors) {
    // The residue of the logarithm modulo q^e, one base-q digit at a time.
    const uint32_t cofactor = n / pp.qe;
    const uint32_t h = pow(a, cofactor);                  // order divides q^e
    const uint32_t g_inv = alpha_pow(n - cofactor);       // generator of that subgroup, inverted
    uint64_t residue = 0, qj = 1;
    for (uint32_t j = 0; j < pp.e; ++j) {
      const uint32_t reduced = mul(h, pow(g_inv, residue));
      const uint32_t d = subgroup_log(*this, pp, pow(reduced, pp.qe / (qj * pp.q)));
      residue += d * qj;
      qj *= pp.q;
    }
    // Chinese remaindering with what the earlier primes gave.
    const uint64_t diff = (residue + pp.qe - result % pp.qe) % pp.qe;
    result += modulus * (diff * mod_inverse(modulus, pp.qe) % pp.qe);
    modulus *= pp.qe;
  }
  return static_cast<uint32_t>(result % n);
}

}  // namespace

bool bch_clmul_supported() { return __builtin_cpu_supports("pclmul"); }

int bch_repair_clmul(int m, const uint8_t* cw, uint64_t len, int p, int t, const uint8_t* reg,
                     uint8_t* out, int32_t* corrected) {
  if (gf_primitive_poly(m) == 0) return -1;
  return k_repair(ClmulField(m), cw, len, p, t, reg, out, corrected);
}

int bch_locate_clmul(int m, const uint32_t* sigma, int L, uint64_t nbits, uint64_t* positions) {
  if (gf_primitive_poly(m) == 0) return -1;
  uint32_t locators[kMaxDeg];
  return k_locate(ClmulField(m), sigma, L, nbits, locators, positions);
}

#else

bool bch_clmul_supported() { return false; }

int bch_repair_clmul(int, const uint8_t*, uint64_t, int, int, const uint8_t*, uint8_t*,
                     int32_t*) {
  return -1;
}

int bch_locate_clmul(int, const uint32_t*, int, uint64_t, uint64_t*) { return -1; }

#endif
