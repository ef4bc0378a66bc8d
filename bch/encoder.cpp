// Systematic BCH encoding by polynomial division over GF(2).  The parity of a
// chunk d(x) is d(x) * x^r mod g(x), kept in an r-bit register that holds the
// highest coefficient in bit 7 of its first byte.  A bit step is one round of
// the classic linear-feedback shift-register divider; the byte step folds
// eight bit steps into one lookup of a 256-row table of (v(x) * x^r) mod g(x)
// and is exact for every code because the padding bits of the register stay
// zero.  The table is built from the bit step itself.  Both are the standard
// systematic cyclic-code encoder (Lin and Costello, ch. 5) with the byte-wise
// table technique known from table-driven CRCs.
#include "bch/encoder.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bch/owned.h"
#include "bch/remainder.h"

namespace {

using bch_detail::EncoderOwner;

// Writes the parity bytes of one chunk into out with a prepared encoder.
void chunk_parity(const uint8_t* data, uint64_t s, const BchEncoder* enc, uint8_t* out) {
  bch_remainder_parity(data, s, enc, out);
}

// The software path of blob encoding: chunks of k bytes, each followed by its
// parity.  The encoder is built once for the whole blob.
uint64_t encode_blob_software(const uint8_t* data, uint64_t L, const BchPoly* poly, uint8_t* out) {
  EncoderOwner own;
  const BchEncoder* enc = bch_encoder_shared(poly);
  if (enc == nullptr) {
    own.reset(bch_encoder_new(poly));
    enc = own.get();
  }
  if (enc == nullptr) return 0;
  const uint64_t pb = static_cast<uint64_t>(enc->parity_bytes);
  const uint64_t k = bch_data_bytes(poly);
  uint64_t written = 0;
  if (L == 0) {
    std::memset(out, 0, pb);
    return pb;
  }
  // The full chunks in one call, then the short last chunk if there is one.
  const uint64_t full = L / k;
  bch_remainder_encode_chunks(data, full, enc, out);
  written = full * (k + pb);
  for (uint64_t done = full * k; done < L;) {
    const uint64_t s = (L - done < k) ? L - done : k;
    std::memcpy(out + written, data + done, s);
    chunk_parity(data + done, s, enc, out + written + s);
    written += s + pb;
    done += s;
  }
  return written;
}

}  // namespace

const BchEncoder* bch_encoder_shared(const BchPoly* poly) {
  static std::atomic<BchEncoder*> shared[BCH_POLY_COUNT];
  if (poly == nullptr || poly->id < 1 || poly->id > BCH_POLY_COUNT ||
      &PolyRegistry[poly->id - 1] != poly)
    return nullptr;
  std::atomic<BchEncoder*>& slot = shared[poly->id - 1];
  BchEncoder* existing = slot.load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  BchEncoder* fresh = bch_encoder_new(poly);
  if (fresh == nullptr) return nullptr;
  if (slot.compare_exchange_strong(existing, fresh, std::memory_order_acq_rel,
                                   std::memory_order_acquire))
    return fresh;
  bch_encoder_free(fresh);  // another thread built it first
  return existing;
}

BchEncoder* bch_encoder_new(const BchPoly* poly) {
  auto* enc = static_cast<BchEncoder*>(std::calloc(1, sizeof(BchEncoder)));
  if (enc == nullptr) return nullptr;
  enc->poly = poly;
  enc->parity_bits = poly->parity_bits;
  enc->parity_bytes = (poly->parity_bits + 7) / 8;
  const int r = enc->parity_bits;
  const int pb = enc->parity_bytes;
  enc->table = static_cast<uint8_t*>(std::malloc(256u * static_cast<size_t>(pb)));
  if (enc->table == nullptr) {
    std::free(enc);
    return nullptr;
  }
  // g(x) - x^r in register form: x^i goes to register bit j = r - 1 - i.
  const uint8_t* gen = bch_generator_table + poly->gen_offset;
  for (int i = 0; i < r; ++i) {
    if (gen[i / 8] >> (i % 8) & 1) {
      const int j = r - 1 - i;
      enc->gen_bits[j / 8] |= static_cast<uint8_t>(0x80 >> (j % 8));
    }
  }
  for (int v = 0; v < 256; ++v) {
    uint8_t* row = enc->table + static_cast<size_t>(v) * pb;
    std::memset(row, 0, static_cast<size_t>(pb));
    for (int b = 7; b >= 0; --b) bch_step_bit(row, v >> b & 1, enc->gen_bits, pb);
  }
  return enc;
}

void bch_encoder_free(BchEncoder* encoder) {
  if (encoder == nullptr) return;
  std::free(encoder->table);
  std::free(encoder);
}

void bch_step_bit(uint8_t* reg, int bit, const uint8_t* gen_bits, int parity_bytes) {
  const int fb = reg[0] >> 7;
  for (int i = 0; i < parity_bytes - 1; ++i)
    reg[i] = static_cast<uint8_t>(reg[i] << 1 | reg[i + 1] >> 7);
  reg[parity_bytes - 1] = static_cast<uint8_t>(reg[parity_bytes - 1] << 1);
  if ((bit != 0) != (fb != 0))
    for (int i = 0; i < parity_bytes; ++i) reg[i] ^= gen_bits[i];
}

void bch_step_byte(uint8_t* reg, uint8_t byte, const BchEncoder* encoder) {
  const int pb = encoder->parity_bytes;
  const uint8_t* row = encoder->table + static_cast<size_t>(reg[0] ^ byte) * pb;
  for (int i = 0; i < pb - 1; ++i) reg[i] = reg[i + 1] ^ row[i];
  reg[pb - 1] = row[pb - 1];
}

void bch_step_bytes(uint8_t* reg, const uint8_t* data, uint64_t len, const BchEncoder* encoder) {
  for (uint64_t i = 0; i < len; ++i) bch_step_byte(reg, data[i], encoder);
}

int bch_encode_codeword(const uint8_t* data, uint64_t s, const BchPoly* poly, uint8_t* out) {
  EncoderOwner enc(bch_encoder_new(poly));
  if (!enc) return -1;
  const size_t pb = static_cast<size_t>(enc->parity_bytes);
  std::unique_ptr<uint8_t, decltype(&std::free)> reg(static_cast<uint8_t*>(std::calloc(pb, 1)),
                                                     &std::free);
  if (!reg) return -1;
  bch_remainder_parity(data, s, enc.get(), reg.get());
  if (s > 0) std::memcpy(out, data, static_cast<size_t>(s));
  std::memcpy(out + s, reg.get(), pb);
  return 0;
}

int bch_parity_bitwise(const uint8_t* data, uint64_t s, const BchPoly* poly, uint8_t* out) {
  EncoderOwner enc(bch_encoder_new(poly));
  if (!enc) return -1;
  const int pb = enc->parity_bytes;
  std::unique_ptr<uint8_t, decltype(&std::free)> reg(
      static_cast<uint8_t*>(std::calloc(static_cast<size_t>(pb), 1)), &std::free);
  if (!reg) return -1;
  for (uint64_t i = 0; i < s; ++i)
    for (int b = 7; b >= 0; --b) bch_step_bit(reg.get(), data[i] >> b & 1, enc->gen_bits, pb);
  std::memcpy(out, reg.get(), static_cast<size_t>(pb));
  return 0;
}

uint64_t bch_encode_blob(const uint8_t* data, uint64_t L, const BchPoly* poly, uint8_t* out) {
  if (L == 0) {
    const uint64_t pb = bch_parity_bytes(poly);
    std::memset(out, 0, pb);
    return pb;
  }
  if (bch_accel_offer_blob(L, poly->t) && bch_accel_available()) {
    const uint64_t written = bch_accel_encode_blob(data, L, poly, out);
    if (written != 0) return written;
  }
  return encode_blob_software(data, L, poly, out);
}

int bch_encode_batch(BchBatchItem* items, int count) {
  if (items == nullptr || count < 0) return -1;
  if (count == 0) return 0;
  uint64_t total = 0;
  unsigned max_t = 0;
  for (int i = 0; i < count; ++i) {
    items[i].out_len = 0;
    items[i].corrected = 0;
    items[i].status = 0;
    total += items[i].in_len;
    if (items[i].poly != nullptr && items[i].poly->t > max_t) max_t = items[i].poly->t;
  }
  if (bch_accel_offer_batch(total, max_t) && bch_accel_available()) {
    const int r = bch_accel_encode_batch(items, count);
    if (r == 0 || r == 1) return r;
    for (int i = 0; i < count; ++i) {
      items[i].out_len = 0;
      items[i].status = 0;
    }
  }
  bool failed = false;
  for (int i = 0; i < count; ++i) {
    BchBatchItem& it = items[i];
    if (it.poly == nullptr || (it.in == nullptr && it.in_len > 0) || it.out == nullptr ||
        it.out_cap < bch_encoded_size(it.in_len, it.poly)) {
      it.status = -1;
      failed = true;
      continue;
    }
    const uint64_t want = bch_encoded_size(it.in_len, it.poly);
    if (encode_blob_software(it.in, it.in_len, it.poly, it.out) != want) {
      it.status = -1;
      failed = true;
      continue;
    }
    it.out_len = want;
  }
  return failed ? 1 : 0;
}
