// Galois field arithmetic over GF(2^m), m = 7..22, built on this codec's own
// primitive polynomials (m = 8 is 0x12b, not the textbook 0x11d).  Each
// field is built once, on its first request, and kept for the process's
// life; every function may be called from several threads at once.
#pragma once
#include <cstdint>

struct GaloisField {
  int m;            // field degree; 0 while the cache is empty
  uint32_t n;       // 2^m - 1, the order of alpha
  uint32_t prim;    // p_m, x^m term included
  bool bitserial;   // m > 16: gf_mul uses shift-and-add instead of tables
  uint32_t* exp;    // 2^m entries: exp[i] = alpha^i, exp[n] = 1
  uint32_t* log;    // 2^m entries: log[alpha^i] = i; log[0] = 0 is a filler
};

// p_m of the field of degree m (x^m included); 0 for m outside 7..22.
uint32_t gf_primitive_poly(int m);

// The field of degree m, built on first request and never changed again
// (callers only read it); null when its tables cannot be allocated (a later
// request tries again) and for an m outside 7..22.
GaloisField* gf_field_get(int m);

// a * b in the field.
uint32_t gf_mul(uint32_t a, uint32_t b, const GaloisField* field);

// Value at x of the polynomial whose coefficients are the first `count` bits
// of `bits` (byte 0 first, bit 7 first), highest power first.  No tables.
uint32_t gf_eval_bits(const uint8_t* bits, uint64_t count, uint32_t x, uint32_t prim, int m);
