// GF(2^m) arithmetic for m = 7..22 in polynomial basis: an element is a
// polynomial of degree below m over GF(2), reduced modulo this codec's
// primitive polynomial p_m, and alpha is the class of x.  Products use
// logarithm tables for m <= 16 and shift-and-add above; evaluation of a bit
// string is Horner's rule with shift-and-add, needing no tables.  This is the
// textbook construction of a finite field of characteristic two (as in Lin and
// Costello, Error Control Coding, ch. 2); only the polynomials are our own.
#include "bch/gf.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

// p_m for m = 7..22, x^m term included.  Every stored parity bit depends on
// these exact polynomials; they are not the customary textbook choices.
constexpr uint32_t kPrimitive[16] = {
    0xef,    0x12b,   0x3e3,    0x74d,    0xe27,    0x1745,   0x294b,   0x4627,
    0xb3d7,  0x15fbd, 0x311ad,  0x4f0cf,  0xa4dd5,  0x170a57, 0x3d4fd9, 0x45df9d,
};

// One field per degree, built on first request and kept for the process's
// life, so a pointer once handed out stays valid on every thread.  Readers
// take a built field without a lock; building is serialised.
std::atomic<GaloisField*> g_fields[23];
std::mutex g_build;

// x * alpha: shift up one bit and reduce by p_m when bit m-1 was set.
inline uint32_t gf_double(uint32_t x, uint32_t prim, int m) {
  const uint32_t top = x >> (m - 1) & 1u;
  x <<= 1;
  if (top) x ^= prim;
  return x & ((1u << m) - 1u);
}

// a * b by shift-and-add over the bits of b.
inline uint32_t mul_shift_add(uint32_t a, uint32_t b, uint32_t prim, int m) {
  uint32_t r = 0;
  while (b != 0) {
    if (b & 1u) r ^= a;
    a = gf_double(a, prim, m);
    b >>= 1;
  }
  return r;
}

}  // namespace

uint32_t gf_primitive_poly(int m) { return (m >= 7 && m <= 22) ? kPrimitive[m - 7] : 0; }

GaloisField* gf_field_get(int m) {
  const uint32_t prim = gf_primitive_poly(m);
  if (prim == 0) return nullptr;  // no such field
  if (GaloisField* built = g_fields[m].load(std::memory_order_acquire)) return built;
  std::lock_guard<std::mutex> lock(g_build);
  if (GaloisField* built = g_fields[m].load(std::memory_order_acquire)) return built;
  auto* field = static_cast<GaloisField*>(std::malloc(sizeof(GaloisField)));
  const size_t size = size_t{1} << m;
  auto* exp = static_cast<uint32_t*>(std::malloc(size * sizeof(uint32_t)));
  auto* log = static_cast<uint32_t*>(std::malloc(size * sizeof(uint32_t)));
  if (field == nullptr || exp == nullptr || log == nullptr) {
    std::free(field);
    std::free(exp);
    std::free(log);
    return nullptr;
  }
  const uint32_t n = static_cast<uint32_t>(size - 1);
  uint32_t x = 1;
  for (uint32_t i = 0; i < n; ++i) {
    exp[i] = x;
    log[x] = i;
    x = gf_double(x, prim, m);
  }
  exp[n] = 1;
  log[0] = 0;
  *field = {m, n, prim, m > 16, exp, log};
  g_fields[m].store(field, std::memory_order_release);
  return field;
}

uint32_t gf_mul(uint32_t a, uint32_t b, const GaloisField* field) {
  if (a == 0 || b == 0) return 0;
  if (field->bitserial) return mul_shift_add(a, b, field->prim, field->m);
  uint32_t s = field->log[a] + field->log[b];
  if (s >= field->n) s -= field->n;
  return field->exp[s];
}

uint32_t gf_eval_bits(const uint8_t* bits, uint64_t count, uint32_t x, uint32_t prim, int m) {
  uint32_t r = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t b = bits[i >> 3] >> (7 - (i & 7)) & 1u;
    r = mul_shift_add(r, x, prim, m) ^ b;
  }
  return r;
}
