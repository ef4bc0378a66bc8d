// The algebraic repair of one codeword, written once over a field type F that
// supplies the product (F::mul), the inverse (F::inv), the powers of alpha
// (F::alpha_pow) and the logarithm (F::log) of GF(2^m).  Each
// arithmetic path includes this file and instantiates it with its own F; the
// anonymous namespace gives every including file its own copy, compiled for
// that file's instruction set.
//
// Syndromes: the p-bit remainder register R is evaluated at alpha^j by
// Horner's rule a byte at a time (r <- r * x^8 + byte(x), byte(x) from two
// nibble tables of powers of x), then multiplied by alpha^-(j p).
//
// Roots: with X = 1/x the locator sigma(x) becomes the monic
// f(X) = X^L + sigma_1 X^(L-1) + ... + sigma_L, whose roots are the error
// locators X_k = alpha^(N-1-k) themselves.  Degrees 1 to 4 are solved in
// closed form: a quadratic, a cubic multiplied by (X + a), or a quartic
// moved by X = s + 1/Z, all become an affine equation A(X) = d with A
// GF(2)-linear (X^4 + c2 X^2 + c1 X or X^2 + c1 X), solved by elimination
// over the m-bit basis.  Above degree 4 f is first tested to divide
// X^(2^m) - X (distinct roots, all in the field); then Berlekamp's trace
// algorithm splits it: gcd(h, Tr(beta X) mod h) for beta = alpha^0,
// alpha^1, ... separates the roots by the traces of beta X_k, and every
// factor of degree 4 or less is finished in closed form.
//
// Re-check: the corrected word is a codeword exactly when g(x) divides it,
// i.e. when it vanishes at alpha^1 .. alpha^2t; with the received syndromes
// S_j that is S_j = X_1^j + ... + X_L^j for every j, 2t L products instead of
// a second pass over the data.
#pragma once
#include <cstdint>
#include <cstring>

#include "bch/decoder.h"
#include "bch/gf.h"

namespace {

constexpr int kMaxDeg = BCH_MAX_T;  // locators handled here have degree <= t

// A polynomial over the field, coefficient of X^i at c[i].
struct KPoly {
  uint32_t c[kMaxDeg + 1];
  int deg;  // -1 for the zero polynomial
};

inline void kpoly_trim(KPoly& a) {
  while (a.deg >= 0 && a.c[a.deg] == 0) --a.deg;
}

template <class F>
uint32_t k_sqrt(const F& f, uint32_t a) {
  for (int i = 1; i < f.m; ++i) a = f.mul(a, a);  // a^(2^(m-1))
  return a;
}

// a mod h in place, h monic of degree >= 1; a may have degree up to 2 kMaxDeg.
template <class F>
void k_reduce(const F& f, uint32_t* a, int& deg, const KPoly& h) {
  for (int k = deg; k >= h.deg; --k) {
    const uint32_t q = a[k];
    if (q == 0) continue;
    uint32_t* row = a + (k - h.deg);
    for (int i = 0; i < h.deg; ++i) row[i] ^= f.mul(q, h.c[i]);
    a[k] = 0;
  }
  if (deg >= h.deg) deg = h.deg - 1;
  while (deg >= 0 && a[deg] == 0) --deg;
}

// a^2 mod h.
template <class F>
KPoly k_square_mod(const F& f, const KPoly& a, const KPoly& h) {
  uint32_t wide[2 * kMaxDeg + 1] = {};
  int deg = a.deg < 0 ? -1 : 2 * a.deg;
  for (int i = 0; i <= a.deg; ++i) wide[2 * i] = f.mul(a.c[i], a.c[i]);
  k_reduce(f, wide, deg, h);
  KPoly r{};
  r.deg = deg;
  for (int i = 0; i <= deg; ++i) r.c[i] = wide[i];
  return r;
}

template <class F>
KPoly k_mod(const F& f, const KPoly& a, const KPoly& h) {
  uint32_t wide[2 * kMaxDeg + 1] = {};
  int deg = a.deg;
  for (int i = 0; i <= deg; ++i) wide[i] = a.c[i];
  k_reduce(f, wide, deg, h);
  KPoly r{};
  r.deg = deg;
  for (int i = 0; i <= deg; ++i) r.c[i] = wide[i];
  return r;
}

template <class F>
void k_make_monic(const F& f, KPoly& a) {
  if (a.deg < 0 || a.c[a.deg] == 1) return;
  const uint32_t inv = f.inv(a.c[a.deg]);
  for (int i = 0; i <= a.deg; ++i) a.c[i] = f.mul(a.c[i], inv);
}

// Monic gcd of a and b (b of lower degree than a or zero).
template <class F>
KPoly k_gcd(const F& f, KPoly a, KPoly b) {
  k_make_monic(f, a);
  while (b.deg >= 0) {
    k_make_monic(f, b);
    KPoly r = k_mod(f, a, b);
    a = b;
    b = r;
  }
  return a;
}

// Quotient of a by the monic divisor h (exact division).
template <class F>
KPoly k_divide(const F& f, const KPoly& a, const KPoly& h) {
  uint32_t rem[kMaxDeg + 1];
  std::memcpy(rem, a.c, sizeof rem);
  KPoly q{};
  q.deg = a.deg - h.deg;
  for (int k = a.deg; k >= h.deg; --k) {
    const uint32_t c = rem[k];
    q.c[k - h.deg] = c;
    if (c == 0) continue;
    for (int i = 0; i < h.deg; ++i) rem[k - h.deg + i] ^= f.mul(c, h.c[i]);
  }
  return q;
}

// All X with A(X) = d, where A(X) = X^4 + c2 X^2 + c1 X (quartic) or
// X^2 + c1 X.  Writes the solutions and returns their number (0, 1, 2 or 4),
// or -1 when the kernel is larger than a polynomial of that degree allows.
template <class F>
int k_affine_solve(const F& f, bool quartic, uint32_t c2, uint32_t c1, uint32_t d,
                   uint32_t* out) {
  // XOR basis of the columns A(alpha^i), alpha^i = 1 << i for i < m, indexed
  // by the highest set bit; comb records which unknowns make each vector.
  uint32_t bv[32], bc[32];
  uint32_t have = 0;
  uint32_t kernel[3];
  int nk = 0;
  for (int i = 0; i < f.m; ++i) {
    const uint32_t e = 1u << i;
    const uint32_t sq = f.mul(e, e);
    uint32_t v = f.mul(c1, e) ^ (quartic ? f.mul(sq, sq) ^ f.mul(c2, sq) : sq);
    uint32_t comb = e;
    bool placed = false;
    for (int bit = f.m - 1; bit >= 0 && v != 0; --bit) {
      if ((v >> bit & 1u) == 0) continue;
      if ((have >> bit & 1u) == 0) {
        have |= 1u << bit;
        bv[bit] = v;
        bc[bit] = comb;
        placed = true;
        break;
      }
      v ^= bv[bit];
      comb ^= bc[bit];
    }
    if (!placed) {
      if (nk == 2) return -1;
      kernel[nk++] = comb;
    }
  }
  uint32_t v = d, x = 0;
  for (int bit = f.m - 1; bit >= 0 && v != 0; --bit) {
    if ((v >> bit & 1u) == 0) continue;
    if ((have >> bit & 1u) == 0) return 0;
    v ^= bv[bit];
    x ^= bc[bit];
  }
  const int count = 1 << nk;
  for (int s = 0; s < count; ++s) {
    uint32_t y = x;
    for (int b = 0; b < nk; ++b)
      if (s >> b & 1) y ^= kernel[b];
    out[s] = y;
  }
  return count;
}

// Roots of a monic h of degree 1..4 with h(0) != 0; returns the degree when
// h has that many distinct roots in the field, else -1.
template <class F>
int k_small_roots(const F& f, const KPoly& h, uint32_t* roots) {
  const uint32_t* c = h.c;
  uint32_t sol[4];
  switch (h.deg) {
    case 1:
      roots[0] = c[0];
      return 1;
    case 2: {
      if (c[1] == 0) return -1;  // X^2 + b: a double root
      if (k_affine_solve(f, false, 0, c[1], c[0], sol) != 2) return -1;
      roots[0] = sol[0];
      roots[1] = sol[1];
      return 2;
    }
    case 3: {
      // (X + a) f(X) = X^4 + (b + a^2) X^2 + (c + ab) X + ac.  With c = ab,
      // f = (X + a)(X^2 + b) has a double root.
      const uint32_t a = c[2], b = c[1], cc = c[0];
      const uint32_t ab = f.mul(a, b);
      if (cc == ab) return -1;
      if (k_affine_solve(f, true, b ^ f.mul(a, a), cc ^ ab, f.mul(a, cc), sol) != 4) return -1;
      int n = 0;
      for (uint32_t s : sol) {
        if (s == a) continue;
        if (n == 3) return -1;
        roots[n++] = s;
      }
      return n == 3 ? 3 : -1;
    }
    case 4: {
      const uint32_t a = c[3], b = c[2], cc = c[1], d = c[0];
      if (a == 0) {
        if (k_affine_solve(f, true, b, cc, d, sol) != 4) return -1;
        for (int i = 0; i < 4; ++i) roots[i] = sol[i];
        return 4;
      }
      // X = s + Y with s^2 = c/a removes the linear term:
      // f = Y^4 + a Y^3 + (as + b) Y^2 + f(s); Y = 1/Z and division by f(s)
      // give Z^4 + ((as + b)/e) Z^2 + (a/e) Z = 1/e with e = f(s).
      const uint32_t s = k_sqrt(f, f.mul(cc, f.inv(a)));
      const uint32_t s2 = f.mul(s, s);
      const uint32_t e = f.mul(s2, s2) ^ f.mul(a, f.mul(s2, s)) ^ f.mul(b, s2) ^ f.mul(cc, s) ^ d;
      if (e == 0) return -1;  // Y^2 divides: s is a double root
      const uint32_t ie = f.inv(e);
      if (k_affine_solve(f, true, f.mul(f.mul(a, s) ^ b, ie), f.mul(a, ie), ie, sol) != 4)
        return -1;
      for (int i = 0; i < 4; ++i) {
        if (sol[i] == 0) return -1;
        roots[i] = s ^ f.inv(sol[i]);
      }
      return 4;
    }
    default:
      return -1;
  }
}

// Roots of the monic f (degree 1..kMaxDeg, f(0) != 0); returns the degree
// when f is a product of distinct linear factors over the field, else -1.
template <class F>
int k_roots(const F& f, const KPoly& poly, uint32_t* roots) {
  if (poly.deg <= 4) return k_small_roots(f, poly, roots);
  const int m = f.m;
  // P[i] = X^(2^i) mod f.
  KPoly P[32];
  P[0] = KPoly{};
  P[0].c[1] = 1;
  P[0].deg = 1;
  for (int i = 1; i <= m; ++i) P[i] = k_square_mod(f, P[i - 1], poly);
  // X^(2^m) = X mod f exactly when f divides X^(2^m) - X.
  if (P[m].deg != 1 || P[m].c[1] != 1 || P[m].c[0] != 0) return -1;

  KPoly pending[kMaxDeg];
  int npending = 1;
  pending[0] = poly;
  int found = 0;
  for (int j = 0; npending > 0; ++j) {
    // Finish the small factors, keep the large ones.
    int keep = 0;
    for (int i = 0; i < npending; ++i) {
      if (pending[i].deg <= 4) {
        const int r = k_small_roots(f, pending[i], roots + found);
        if (r < 0) return -1;
        found += r;
      } else {
        pending[keep++] = pending[i];
      }
    }
    npending = keep;
    if (npending == 0) break;
    if (j == m) return -1;  // the traces of alpha^0..alpha^(m-1) X separate every root
    // T = Tr(alpha^j X) mod f = sum over i of alpha^(j 2^i) X^(2^i).
    KPoly T{};
    T.deg = poly.deg - 1;
    uint32_t beta = 1u << j;
    for (int i = 0; i < m; ++i) {
      for (int k = 0; k <= P[i].deg; ++k) T.c[k] ^= f.mul(beta, P[i].c[k]);
      beta = f.mul(beta, beta);
    }
    kpoly_trim(T);
    const int before = npending;
    for (int i = 0; i < before; ++i) {
      const KPoly g = k_gcd(f, pending[i], k_mod(f, T, pending[i]));
      if (g.deg <= 0 || g.deg >= pending[i].deg) continue;
      pending[npending++] = k_divide(f, pending[i], g);
      pending[i] = g;
    }
  }
  return found == poly.deg ? found : -1;
}

// Bit positions of the roots of sigma (degree L) in a word of nbits bits, or
// -1 when the Chien search would find fewer than L of them.  Positions come
// out in the order the roots were found; roots[] gets the locators X_k.
template <class F>
int k_locate(const F& f, const uint32_t* sigma, int L, uint64_t nbits,
             uint32_t* locators, uint64_t* positions) {
  if (L < 1 || L > kMaxDeg || sigma[L] == 0 || sigma[0] == 0) return -1;
  KPoly poly{};
  poly.deg = L;
  const uint32_t norm = f.inv(sigma[0]);
  for (int i = 0; i <= L; ++i) poly.c[L - i] = f.mul(sigma[i], norm);
  if (k_roots(f, poly, locators) != L) return -1;
  for (int i = 0; i < L; ++i) {
    if (locators[i] == 0) return -1;
    const uint64_t e = f.log(locators[i]);  // X_k = alpha^(N-1-k)
    if (e >= nbits) return -1;                // a root in the shortened part
    positions[i] = nbits - 1 - e;
  }
  return L;
}

// S_1..S_2t of the p-bit remainder register reg.
template <class F>
void k_syndromes(const F& f, const uint8_t* reg, int p, int t,
                 uint32_t* s) {
  const uint64_t n = f.n;
  const uint64_t e1 = static_cast<uint64_t>(p) % n;
  const uint32_t unshift_step = e1 == 0 ? 1u : f.alpha_pow(n - e1);  // alpha^-p
  uint32_t unshift = 1;
  const int whole = p / 8;
  for (int j = 1; j <= 2 * t; ++j) {
    unshift = f.mul(unshift, unshift_step);
    const uint32_t x = f.alpha_pow(static_cast<uint64_t>(j) % n);
    uint32_t pw[8];
    pw[0] = 1;
    for (int i = 1; i < 8; ++i) pw[i] = f.mul(pw[i - 1], x);
    const uint32_t x8 = f.mul(pw[7], x);
    uint32_t lo[16], hi[16];
    lo[0] = hi[0] = 0;
    for (unsigned u = 1; u < 16; ++u) {
      const unsigned low = u & (0u - u);
      const int bit = __builtin_ctz(u);
      lo[u] = lo[u ^ low] ^ pw[bit];
      hi[u] = hi[u ^ low] ^ pw[bit + 4];
    }
    uint32_t r = 0;
    for (int b = 0; b < whole; ++b) r = f.mul(r, x8) ^ lo[reg[b] & 15u] ^ hi[reg[b] >> 4];
    for (int i = 0; i < p % 8; ++i) r = f.mul(r, x) ^ (reg[whole] >> (7 - i) & 1u);
    s[j - 1] = f.mul(r, unshift);
  }
}

// Berlekamp-Massey exactly as bch_find_error_locator runs it.
template <class F>
int k_locator(const F& f, const uint32_t* syndromes, int t, uint32_t* sigma) {
  uint32_t lambda[BCH_LOCATOR_SIZE] = {1};
  uint32_t prev[BCH_LOCATOR_SIZE] = {1};
  int L = 0, shift = 1, prev_deg = 0;
  uint32_t b = 1;
  for (int r = 1; r <= 2 * t; ++r) {
    uint32_t d = syndromes[r - 1];
    for (int i = 1; i <= L && i < r && i < BCH_LOCATOR_SIZE; ++i)
      d ^= f.mul(lambda[i], syndromes[r - i - 1]);
    if (d == 0) {
      ++shift;
      continue;
    }
    uint32_t copy[BCH_LOCATOR_SIZE];
    std::memcpy(copy, lambda, sizeof copy);
    const uint32_t q = f.mul(d, f.inv(b));
    // prev is zero above prev_deg, so only its low terms contribute.
    for (int j = shift; j < BCH_LOCATOR_SIZE && j - shift <= prev_deg; ++j)
      lambda[j] ^= f.mul(q, prev[j - shift]);
    if (2 * L <= r - 1) {
      L = r - L;
      std::memcpy(prev, copy, sizeof prev);
      prev_deg = BCH_LOCATOR_SIZE - 1;
      while (prev_deg > 0 && prev[prev_deg] == 0) --prev_deg;
      b = d;
      shift = 1;
    } else {
      ++shift;
    }
  }
  for (int i = 0; i <= L && i < BCH_LOCATOR_SIZE; ++i) sigma[i] = lambda[i];
  return L;
}

// Whether inverting the bits at the locators X_1..X_L turns the word with
// syndromes s into a codeword: S_j = X_1^j + ... + X_L^j for j = 1..2t.
template <class F>
bool k_errors_explain(const F& f, const uint32_t* s, int t, const uint32_t* locators, int L) {
  uint32_t power[kMaxDeg];
  for (int i = 0; i < L; ++i) power[i] = locators[i];
  for (int j = 1; j <= 2 * t; ++j) {
    uint32_t sum = 0;
    for (int i = 0; i < L; ++i) {
      sum ^= power[i];
      power[i] = f.mul(power[i], locators[i]);
    }
    if (sum != s[j - 1]) return false;
  }
  return true;
}

// Steps 5 to 9 of a codeword decode with the algebraic root search.
template <class F>
int k_repair(const F& f, const uint8_t* cw, uint64_t len, int p, int t,
             const uint8_t* reg, uint8_t* out, int32_t* corrected) {
  uint32_t s[BCH_MAX_SYNDROMES];
  k_syndromes(f, reg, p, t, s);
  uint32_t sigma[BCH_LOCATOR_SIZE];
  const int L = k_locator(f, s, t, sigma);
  if (L == 0 || L > t) return -1;
  const uint64_t nbits = 8 * len + static_cast<uint64_t>(p);
  uint32_t locators[kMaxDeg];
  uint64_t positions[kMaxDeg];
  if (k_locate(f, sigma, L, nbits, locators, positions) != L) return -1;
  if (corrected) *corrected = L;
  if (!k_errors_explain(f, s, t, locators, L)) return -1;
  if (len > 0) std::memcpy(out, cw, static_cast<size_t>(len));
  for (int i = 0; i < L; ++i)
    if (positions[i] < 8 * len) out[positions[i] >> 3] ^= static_cast<uint8_t>(0x80u >> (positions[i] & 7));
  return 0;
}

}  // namespace
