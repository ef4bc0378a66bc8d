// Algebraic decoding of binary BCH codes in the classic line of Peterson,
// Berlekamp, Massey (1969) and Chien (1964): the remainder of the received
// word modulo g(x) tells a clean codeword at once; otherwise the 2t syndromes
// S_j = r(alpha^j) are read off that remainder, the Berlekamp-Massey iteration
// finds the shortest linear recurrence (the error locator sigma), and the roots
// of sigma give the bit positions to invert (roots.cpp: found algebraically,
// or by the reference Chien search over every position).  A final re-check
// rejects a "correction" that does not land on a codeword, so a failed decode
// never hands out data.
#include "bch/decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bch/owned.h"
#include "bch/remainder.h"
#include "bch/roots.h"

namespace {

using bch_detail::all_zero;
using bch_detail::alloc_array;
using bch_detail::EncoderOwner;
using bch_detail::matches_chunk;

// Product through the power tables, which exist for every m.
inline uint32_t table_mul(uint32_t a, uint32_t b, const GaloisField* f) {
  if (a == 0 || b == 0) return 0;
  uint32_t s = f->log[a] + f->log[b];
  if (s >= f->n) s -= f->n;
  return f->exp[s];
}

// Table-free arithmetic for the locator when the field tables cannot be had.
uint32_t slow_mul(uint32_t a, uint32_t b, uint32_t prim, int m) {
  uint32_t r = 0;
  const uint32_t mask = (1u << m) - 1u;
  for (; b != 0; b >>= 1) {
    if (b & 1u) r ^= a;
    const uint32_t top = a >> (m - 1) & 1u;
    a = (a << 1) & mask;
    if (top) a ^= prim & mask;
  }
  return r;
}

uint32_t slow_div(uint32_t a, uint32_t b, uint32_t prim, int m) {
  // b^-1 = b^(2^m - 2).
  uint32_t inv = 1, base = b;
  for (uint32_t e = (1u << m) - 2u; e != 0; e >>= 1) {
    if (e & 1u) inv = slow_mul(inv, base, prim, m);
    base = slow_mul(base, base, prim, m);
  }
  return slow_mul(a, inv, prim, m);
}

// The 2t syndromes from a nonzero remainder register of p bits: the register
// holds r(x) * x^p mod g(x), so R(alpha^j) * alpha^(-j p) = r(alpha^j).
void syndromes_from_register(const uint8_t* reg, int p, int t, const GaloisField* f,
                             uint32_t* s) {
  const uint64_t n = f->n;
  for (int j = 1; j <= 2 * t; ++j) {
    const uint32_t at = f->exp[static_cast<uint64_t>(j) % n];
    const uint32_t value = gf_eval_bits(reg, static_cast<uint64_t>(p), at, f->prim, f->m);
    const uint64_t e = static_cast<uint64_t>(j) * static_cast<uint64_t>(p) % n;
    const uint32_t unshift = e == 0 ? 1u : f->exp[n - e];
    s[j - 1] = gf_mul(value, unshift, f);
  }
}

// One codeword with a prepared encoder; the body of bch_decode_codeword.
int decode_with_encoder(const uint8_t* cw, uint64_t size, uint64_t len, const BchPoly* poly,
                        const BchEncoder* enc, uint8_t* reg, uint8_t* out, int32_t* corrected) {
  if (corrected) *corrected = 0;
  const uint64_t pb = static_cast<uint64_t>(enc->parity_bytes);
  if (!matches_chunk(size, len, pb)) return -1;
  bch_codeword_remainder(cw, len, cw + len, enc, reg);
  if (all_zero(reg, pb)) {
    if (len > 0) std::memcpy(out, cw, static_cast<size_t>(len));
    return 0;
  }
  return bch_repair_codeword(cw, len, poly, enc, reg, out, corrected);
}

// The codeword walk of a blob or batch request whose data length is known.
// With check_fit, a codeword that runs past `size` fails; trailing bytes are
// reported only after every codeword decoded.
int walk_blob(const uint8_t* in, uint64_t size, uint64_t data_len, const BchPoly* poly,
              uint8_t* out, int32_t* sum_out) {
  EncoderOwner own;
  const BchEncoder* enc = bch_encoder_shared(poly);
  if (enc == nullptr) {
    own.reset(bch_encoder_new(poly));
    enc = own.get();
  }
  if (enc == nullptr) return -1;
  const uint64_t pb = static_cast<uint64_t>(enc->parity_bytes);
  auto reg = alloc_array<uint8_t>(pb);
  if (!reg) return -1;
  const uint64_t k = bch_data_bytes(poly);
  uint64_t pos = 0, done = 0;
  int32_t sum = 0;
  do {
    // Clean full codewords of a small-k code are recognised in bulk.
    const uint64_t fit = std::min((data_len - done) / k, (size - pos) / (k + pb));
    if (fit > 0) {
      const uint64_t clean = bch_remainder_strip_clean(in + pos, fit, enc, out + done);
      done += clean * k;
      pos += clean * (k + pb);
      if (done >= data_len) break;
    }
    const uint64_t len = (data_len - done < k) ? data_len - done : k;
    const uint64_t chunk = len + pb;
    if (chunk > size - pos) return -1;
    int32_t count = 0;
    if (decode_with_encoder(in + pos, chunk, len, poly, enc, reg.get(), out + done,
                            &count) != 0)
      return -1;
    done += len;
    sum += count;
    pos += chunk;
  } while (done < data_len);
  if (pos != size) return -1;
  *sum_out = sum;
  return 0;
}

}  // namespace

void bch_codeword_remainder(const uint8_t* data, uint64_t len, const uint8_t* parity,
                            const BchEncoder* encoder, uint8_t* reg) {
  // The byte-wise table walk, or a faster path with the same bytes.
  bch_remainder_codeword(data, len, parity, encoder, reg);
}

int bch_syndromes(const uint8_t* codeword, uint64_t size, uint64_t len, int m, int t,
                  int parity_bits, const BchEncoder* encoder, const GaloisField* field,
                  uint32_t* syndromes) {
  const uint64_t pb = (static_cast<uint64_t>(parity_bits) + 7) / 8;
  if (!matches_chunk(size, len, pb)) return -1;
  auto reg = alloc_array<uint8_t>(pb);
  if (!reg) return -1;
  bch_codeword_remainder(codeword, len, codeword + len, encoder, reg.get());
  if (all_zero(reg.get(), pb)) return 1;
  (void)m;  // the field carries m
  syndromes_from_register(reg.get(), parity_bits, t, field, syndromes);
  return 0;
}

int bch_find_error_locator(const uint32_t* syndromes, int t, uint32_t prim, int m,
                           uint32_t* sigma) {
  // The tables of the cached field serve when they are those of this m; the
  // table-free arithmetic covers a cache that cannot be built.
  const GaloisField* f = gf_field_get(m);
  if (f != nullptr && f->prim != prim) f = nullptr;
  auto mul = [&](uint32_t a, uint32_t b) {
    return f ? table_mul(a, b, f) : slow_mul(a, b, prim, m);
  };
  auto div = [&](uint32_t a, uint32_t b) -> uint32_t {
    if (a == 0) return 0;
    if (!f) return slow_div(a, b, prim, m);
    return f->exp[(f->log[a] + f->n - f->log[b]) % f->n];
  };

  uint32_t lambda[BCH_LOCATOR_SIZE] = {1};
  uint32_t prev[BCH_LOCATOR_SIZE] = {1};
  int L = 0, shift = 1;
  uint32_t b = 1;
  for (int r = 1; r <= 2 * t; ++r) {
    uint32_t d = syndromes[r - 1];
    // Coefficients above degree 32 are dropped, so a locator that claims more
    // errors than that contributes only its first 33 terms.
    for (int i = 1; i <= L && i < r && i < BCH_LOCATOR_SIZE; ++i)
      d ^= mul(lambda[i], syndromes[r - i - 1]);
    if (d == 0) {
      ++shift;
      continue;
    }
    uint32_t copy[BCH_LOCATOR_SIZE];
    std::memcpy(copy, lambda, sizeof copy);
    const uint32_t q = div(d, b);
    for (int j = shift; j < BCH_LOCATOR_SIZE; ++j) lambda[j] ^= mul(q, prev[j - shift]);
    if (2 * L <= r - 1) {
      L = r - L;
      std::memcpy(prev, copy, sizeof prev);
      b = d;
      shift = 1;
    } else {
      ++shift;
    }
  }
  for (int i = 0; i <= L && i < BCH_LOCATOR_SIZE; ++i) sigma[i] = lambda[i];
  return L;
}

int bch_decode_codeword(const uint8_t* codeword, uint64_t size, uint64_t len, const BchPoly* poly,
                        uint8_t* out, int32_t* corrected) {
  if (corrected) *corrected = 0;
  const uint64_t pb = bch_parity_bytes(poly);
  if (!matches_chunk(size, len, pb)) return -1;
  EncoderOwner enc(bch_encoder_new(poly));
  if (!enc) return -1;
  auto reg = alloc_array<uint8_t>(pb);
  if (!reg) return -1;
  return decode_with_encoder(codeword, size, len, poly, enc.get(), reg.get(), out, corrected);
}

int bch_decode_blob(const uint8_t* in, uint64_t size, uint64_t data_len, const BchPoly* poly,
                    uint8_t* out, int32_t* total) {
  if (total) *total = 0;
  if (data_len == 0) {
    if (size != bch_parity_bytes(poly)) return -1;
    int32_t count = 0;
    if (bch_decode_codeword(in, size, 0, poly, out, &count) != 0) return -1;
    if (total) *total = count;
    return 0;
  }
  if (bch_accel_offer_blob(data_len, poly->t) && bch_accel_available()) {
    int32_t accel_total = 0;
    if (bch_accel_decode_blob(in, size, data_len, poly, out, &accel_total) == 0) {
      if (total) *total = accel_total;
      return 0;
    }
  }
  int32_t sum = 0;
  if (walk_blob(in, size, data_len, poly, out, &sum) != 0) return -1;
  if (total) *total = sum;
  return 0;
}

int bch_decode_batch(BchBatchItem* items, int32_t count) {
  if (items == nullptr || count < 0) return -1;
  if (count == 0) return 0;
  uint64_t total = 0;
  unsigned max_t = 0;
  for (int32_t i = 0; i < count; ++i) {
    items[i].out_len = 0;
    items[i].corrected = 0;
    items[i].status = 0;
    total += items[i].data_len;
    if (items[i].poly != nullptr && items[i].poly->t > max_t) max_t = items[i].poly->t;
  }
  if (bch_accel_offer_batch(total, max_t) && bch_accel_available()) {
    const int r = bch_accel_decode_batch(items, count);
    if (r == 0 || r == 1) return r;
    for (int32_t i = 0; i < count; ++i) {
      items[i].out_len = 0;
      items[i].corrected = 0;
      items[i].status = 0;
    }
  }
  bool failed = false;
  for (int32_t i = 0; i < count; ++i) {
    BchBatchItem& it = items[i];
    if (it.poly == nullptr || it.in == nullptr || it.out == nullptr || it.out_cap < it.data_len ||
        it.in_len != bch_encoded_size(it.data_len, it.poly)) {
      it.status = -1;
      failed = true;
      continue;
    }
    int32_t sum = 0;
    const int r = it.data_len == 0
                      ? bch_decode_codeword(it.in, it.in_len, 0, it.poly, it.out, &sum)
                      : walk_blob(it.in, it.in_len, it.data_len, it.poly, it.out, &sum);
    if (r != 0) {
      it.status = -1;
      failed = true;
      continue;
    }
    it.corrected = sum;
    it.out_len = it.data_len;
  }
  return failed ? 1 : 0;
}
