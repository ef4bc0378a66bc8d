// Repair of damaged codewords: the path switch, the portable instantiation of
// the algebraic kernels (roots_kernel.h), and the reference path that the
// kernels must match, the Chien search of Chien (1964) over every bit
// position followed by a second remainder pass.
#include "bch/roots.h"

#include <atomic>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "bch/decoder.h"
#include "bch/owned.h"
#include "bch/roots_kernel.h"

// The carry-less multiply instantiation, compiled for that instruction set in
// its own file.  It needs no field tables, so a repair on that path leaves
// the process-wide field cache alone.
int bch_repair_clmul(int m, const uint8_t* cw, uint64_t len, int p, int t, const uint8_t* reg,
                     uint8_t* out, int32_t* corrected);
int bch_locate_clmul(int m, const uint32_t* sigma, int L, uint64_t nbits, uint64_t* positions);
bool bch_clmul_supported();

namespace {

// Products through the power tables for m <= 16 (they stay in cache), shift
// and add above; inverses through the tables, which exist for every m.
struct PortableField {
  int m;
  uint32_t n;
  uint32_t prim;
  const GaloisField* gf;

  explicit PortableField(const GaloisField* field)
      : m(field->m), n(field->n), prim(field->prim), gf(field) {}

  uint32_t mul(uint32_t a, uint32_t b) const {
    if (a == 0 || b == 0) return 0;
    if (m <= 16) {
      uint32_t s = gf->log[a] + gf->log[b];
      if (s >= n) s -= n;
      return gf->exp[s];
    }
    const uint32_t top = 1u << (m - 1), low = prim & n;
    uint32_t r = 0;
    for (; b != 0; b >>= 1) {
      r ^= a & (0u - (b & 1u));
      a = ((a & ~top) << 1) ^ (low & (0u - (a >> (m - 1) & 1u)));
    }
    return r;
  }
  uint32_t inv(uint32_t a) const { return gf->exp[n - gf->log[a]]; }
  uint32_t alpha_pow(uint64_t e) const { return gf->exp[e]; }  // e <= n
  uint32_t log(uint32_t a) const { return gf->log[a]; }
};

// 0 until first use: then the best supported path.  Atomic: threads that
// repair at once may each make the (same) first choice.
std::atomic<int> g_path{0};

int current_path() {
  int path = g_path.load(std::memory_order_relaxed);
  if (path == 0) {
    path = bch_clmul_supported() ? BCH_REPAIR_CLMUL : BCH_REPAIR_PORTABLE;
    g_path.store(path, std::memory_order_relaxed);
  }
  return path;
}

using bch_detail::all_zero;
using bch_detail::FreeDeleter;

// The repair as the decoder was first written: syndromes and locator through
// the public functions, a working copy, the Chien search over all N bit
// positions, and a full remainder pass over the corrected word.
int repair_reference(const GaloisField* f, const uint8_t* cw, uint64_t len, const BchPoly* poly,
                     const BchEncoder* enc, uint8_t* out, int32_t* corrected) {
  const uint64_t pb = static_cast<uint64_t>(enc->parity_bytes);
  const uint64_t size = len + pb;
  std::unique_ptr<uint8_t, FreeDeleter> work(static_cast<uint8_t*>(std::malloc(size)));
  std::unique_ptr<uint8_t, FreeDeleter> reg(static_cast<uint8_t*>(std::malloc(pb)));
  if (!work || !reg) return -1;
  std::memcpy(work.get(), cw, static_cast<size_t>(size));
  uint32_t s[BCH_MAX_SYNDROMES];
  if (bch_syndromes(cw, size, len, poly->m, poly->t, poly->parity_bits, enc, f, s) != 0) return -1;
  uint32_t sigma[BCH_LOCATOR_SIZE];
  const int L = bch_find_error_locator(s, poly->t, f->prim, poly->m, sigma);
  if (L == 0 || L > poly->t) return -1;
  const uint64_t nbits = 8 * len + poly->parity_bits;
  if (bch_chien_search(sigma, L, nbits, f, work.get()) < L) return -1;
  if (corrected) *corrected = L;
  bch_codeword_remainder(work.get(), len, work.get() + len, enc, reg.get());
  if (!all_zero(reg.get(), pb)) return -1;
  if (len > 0) std::memcpy(out, work.get(), static_cast<size_t>(len));
  return 0;
}

// Product through the power tables, which exist for every m.
inline uint32_t table_mul(uint32_t a, uint32_t b, const GaloisField* f) {
  if (a == 0 || b == 0) return 0;
  uint32_t s = f->log[a] + f->log[b];
  if (s >= f->n) s -= f->n;
  return f->exp[s];
}

}  // namespace

bool bch_repair_path_supported(int path) {
  switch (path) {
    case BCH_REPAIR_AUTO:
    case BCH_REPAIR_REFERENCE:
    case BCH_REPAIR_PORTABLE:
      return true;
    case BCH_REPAIR_CLMUL:
      return bch_clmul_supported();
    default:
      return false;
  }
}

int bch_repair_set_path(int path) {
  if (!bch_repair_path_supported(path)) return -1;
  g_path = path;
  if (path == BCH_REPAIR_AUTO) current_path();
  return 0;
}

int bch_repair_get_path() { return current_path(); }

int bch_repair_codeword(const uint8_t* cw, uint64_t len, const BchPoly* poly,
                        const BchEncoder* encoder, const uint8_t* reg, uint8_t* out,
                        int32_t* corrected) {
  const int path = current_path();
  if (path == BCH_REPAIR_CLMUL)
    return bch_repair_clmul(poly->m, cw, len, poly->parity_bits, poly->t, reg, out, corrected);
  const GaloisField* f = gf_field_get(poly->m);
  if (f == nullptr) return -1;
  if (path == BCH_REPAIR_REFERENCE)
    return repair_reference(f, cw, len, poly, encoder, out, corrected);
  return k_repair(PortableField(f), cw, len, poly->parity_bits, poly->t, reg, out, corrected);
}

int bch_find_root_positions(const uint32_t* sigma, int L, uint64_t nbits,
                            const GaloisField* field, uint64_t* positions) {
  if (current_path() == BCH_REPAIR_CLMUL)
    return bch_locate_clmul(field->m, sigma, L, nbits, positions);
  uint32_t locators[kMaxDeg];
  return k_locate(PortableField(field), sigma, L, nbits, locators, positions);
}

// Chien search over the N bit positions of the working copy: inverts the bit
// at every root of sigma and returns the number of roots found (stops at L).
// Term i starts as sigma_i * beta^i, beta = alpha^-(N-1), and is multiplied by
// alpha^i per position, so at position k the sum is sigma(alpha^(k-(N-1))).
//
// Short words keep the terms as logarithms (a multiplication by alpha^i adds
// i).  Long words multiply through small per-term tables instead: the product
// by a constant is linear over GF(2), so it is the XOR of the products of the
// element's bytes, and those tables stay in cache where the power table of a
// large field does not.
constexpr uint64_t kChienTableBits = 4096;

int bch_chien_search(const uint32_t* sigma, int L, uint64_t nbits, const GaloisField* f,
                     uint8_t* word) {
  const uint64_t n = f->n;
  const uint64_t beta = (n - (nbits - 1) % n) % n;  // log of alpha^-(N-1)
  uint32_t la[BCH_LOCATOR_SIZE];
  uint32_t step[BCH_LOCATOR_SIZE];
  int live = 0;
  for (int i = 1; i <= L; ++i) {
    if (sigma[i] == 0) continue;
    la[live] = static_cast<uint32_t>((f->log[sigma[i]] + static_cast<uint64_t>(i) * beta) % n);
    step[live] = static_cast<uint32_t>(static_cast<uint64_t>(i) % n);
    ++live;
  }
  const uint32_t a0 = sigma[0];
  int found = 0;
  if (nbits < kChienTableBits) {
    const uint32_t* exp = f->exp;
    const uint32_t order = f->n;
    for (uint64_t k = 0; k < nbits && found < L; ++k) {
      uint32_t sum = a0;
      for (int i = 0; i < live; ++i) sum ^= exp[la[i]];
      if (sum == 0) {
        word[k >> 3] ^= static_cast<uint8_t>(0x80u >> (k & 7));
        ++found;
      }
      for (int i = 0; i < live; ++i) {
        uint32_t v = la[i] + step[i];
        if (v >= order) v -= order;
        la[i] = v;
      }
    }
    return found;
  }
  const int nb = (f->m + 7) / 8;  // bytes of an element, at most 3
  std::unique_ptr<uint32_t[]> tables(new (std::nothrow) uint32_t[static_cast<size_t>(live) * 3 * 256]);
  if (!tables) return -1;
  uint32_t a[BCH_LOCATOR_SIZE];
  for (int i = 0; i < live; ++i) {
    a[i] = f->exp[la[i]];
    const uint32_t c = f->exp[step[i]];
    uint32_t* t = tables.get() + static_cast<size_t>(i) * 3 * 256;
    for (int j = 0; j < 3; ++j)
      for (uint32_t v = 0; v < 256; ++v)
        t[j * 256 + v] = j < nb ? table_mul((v << (8 * j)) & f->n, c, f) : 0;
  }
  for (uint64_t k = 0; k < nbits && found < L; ++k) {
    uint32_t sum = a0;
    for (int i = 0; i < live; ++i) sum ^= a[i];
    if (sum == 0) {
      word[k >> 3] ^= static_cast<uint8_t>(0x80u >> (k & 7));
      ++found;
    }
    for (int i = 0; i < live; ++i) {
      const uint32_t* t = tables.get() + static_cast<size_t>(i) * 3 * 256;
      const uint32_t x = a[i];
      a[i] = t[x & 0xff] ^ t[256 + (x >> 8 & 0xff)] ^ t[512 + (x >> 16 & 0xff)];
    }
  }
  return found;
}
