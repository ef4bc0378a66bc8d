// Entry encode and decode.  An entry's data goes through three layers on its
// way into the archive: an optional lzip member (kept only when strictly
// shorter than the data), the integrity values (SHA-256 of the data, CRC-16
// of the blob), and an optional BCH layer in the protected-blob layout.
// Decoding strips them in reverse order; when the plain BCH strip fails, or
// delivers a blob that fails the CRC-16 or the SHA-256, it asks the
// candidate decoder for up to 16 repairs beyond t and takes the first that
// passes both checks.  The header fields this produces are the ones the heal
// tool carries, so the polynomial choice here mirrors the heal tool's.
#include "archive/entry_codec.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/checksum.h"
#include "archive/compress.h"
#include "archive/entry_stream.h"
#include "archive/support.h"
#include "bch/candidates.h"
#include "bch/decoder.h"
#include "bch/encoder.h"

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Owned = std::unique_ptr<uint8_t, FreeDeleter>;

Owned owned_alloc(uint64_t size) { return Owned(static_cast<uint8_t*>(must_alloc(size))); }

// The polynomial of the greatest m for each registry column of t, used when
// no single codeword holds the blob.
const BchPoly* fallback_poly(int t) {
  switch (t) {
    case 1: return bch_poly_by_id(0x004D);
    case 2: return bch_poly_by_id(0x004E);
    case 4: return bch_poly_by_id(0x004F);
    case 8: return bch_poly_by_id(0x0050);
    case 16: return bch_poly_by_id(0x0051);
    case 32: return bch_poly_by_id(0x0052);
    default: return nullptr;
  }
}

}  // namespace

uint8_t* verify_blob_limited(const uint8_t* blob, uint64_t size, int level,
                             const uint8_t expected[32], uint64_t limit, uint64_t* out_size) {
  uint8_t* raw = nullptr;
  uint64_t raw_size = 0;
  if (level != 0) {
    if (decompress_blob_limited(blob, size, limit, &raw, &raw_size) != 0) return nullptr;
  } else {
    raw = static_cast<uint8_t*>(must_alloc(size));
    if (size != 0) std::memcpy(raw, blob, size);
    raw_size = size;
  }
  Owned data(raw);
  uint8_t digest[32];
  sha256_buffer(data.get(), raw_size, digest);
  if (std::memcmp(digest, expected, 32) != 0) return nullptr;
  *out_size = raw_size;
  return data.release();
}

uint8_t* verify_blob(const uint8_t* blob, uint64_t size, int level, const uint8_t expected[32],
                     uint64_t* out_size) {
  return verify_blob_limited(blob, size, level, expected, DECOMPRESS_NO_LIMIT, out_size);
}

int prepare_entry_blob(const uint8_t* data, uint64_t length, int level, EccRequest ecc,
                       uint8_t** blob, uint64_t* blob_size, const BchPoly** poly, int* effective_level,
                       uint8_t sha256[32], uint16_t* crc16) {
  *poly = nullptr;
  *effective_level = level;
  // The header keeps the level in eight bits and only 0..9 name a table row.
  if (level < 0 || level > 9) return -1;
  sha256_buffer(data, length, sha256);

  Owned out;
  uint64_t out_size = 0;
  // No member is shorter than data of fewer than 32 bytes (a member has a
  // 6-byte header, a 20-byte trailer and at least 5 bytes of range coder
  // flush), so such data is stored without running the compressor.
  if (level != 0 && length >= ENTRY_STREAM_MIN_COMPRESSIBLE) {
    uint8_t* member = nullptr;
    uint64_t member_size = 0;
    if (compress_blob(data, length, level, &member, &member_size) != 0) return -1;
    Owned kept(member);
    if (member_size < length) {
      out = std::move(kept);
      out_size = member_size;
    }
  }
  if (!out) {
    out = owned_alloc(length);
    if (length != 0) std::memcpy(out.get(), data, length);
    out_size = length;
    *effective_level = 0;
  }

  const BchPoly* chosen = nullptr;
  if (ecc.poly != nullptr) {
    chosen = ecc.poly;
  } else if (ecc.t > 0) {
    chosen = bch_pick_poly(out_size, static_cast<unsigned>(ecc.t));
    if (chosen == nullptr) chosen = fallback_poly(ecc.t);
    if (chosen == nullptr) return -1;
  }

  if (crc16 != nullptr) *crc16 = crc16_compute(out.get(), out_size);
  *blob = out.release();
  *blob_size = out_size;
  *poly = chosen;
  return 0;
}

int encode_entry(const uint8_t* data, uint64_t length, int level, EccRequest ecc, uint8_t** stored,
                 uint64_t* stored_size, uint64_t* blob_size, uint16_t* poly_id, int* ecc_flag,
                 int* effective_level, uint8_t sha256[32], uint16_t* crc16) {
  *poly_id = 0;
  *ecc_flag = 0;
  uint8_t* raw_blob = nullptr;
  uint64_t size = 0;
  const BchPoly* poly = nullptr;
  if (prepare_entry_blob(data, length, level, ecc, &raw_blob, &size, &poly, effective_level, sha256,
                         crc16) != 0)
    return -1;
  Owned blob(raw_blob);

  if (poly == nullptr) {
    *stored = blob.release();
    *stored_size = size;
    *blob_size = size;
    return 0;
  }
  const uint64_t encoded_size = bch_encoded_size(size, poly);
  Owned encoded = owned_alloc(encoded_size);
  const uint64_t written = bch_encode_blob(blob.get(), size, poly, encoded.get());
  if (written != encoded_size) return -1;
  *stored = encoded.release();
  *stored_size = written;
  *blob_size = size;
  *poly_id = poly->id;
  *ecc_flag = 1;
  return 0;
}

void report_crc16_mismatch(uint16_t stored, uint16_t computed) {
  if (stored == 0)
    print_err("%s: entry CRC16 is 0000 but the decoded blob computes to %04x: this archive predates "
              "the CRC16 migration, or the data is corrupt; re-create it\n",
              program_name, unsigned{computed});
  else
    print_err("%s: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n", program_name,
              unsigned{stored}, unsigned{computed});
}

int decode_entry_limited(const uint8_t* stored, uint64_t stored_size, int level, int ecc_flag,
                         uint16_t poly_id, const uint8_t sha256[32], uint64_t blob_size,
                         uint8_t** data, uint64_t* data_size, int32_t* corrected,
                         uint16_t stored_crc16, uint64_t limit) {
  *data = nullptr;
  *data_size = 0;
  *corrected = 0;

  if (ecc_flag == 0) {
    if (blob_size != stored_size) return -1;
    const uint16_t crc = crc16_compute(stored, blob_size);
    if (crc != stored_crc16) {
      report_crc16_mismatch(stored_crc16, crc);
      return -1;
    }
    uint64_t size = 0;
    uint8_t* out = verify_blob_limited(stored, blob_size, level, sha256, limit, &size);
    if (out == nullptr) return -1;
    *data = out;
    *data_size = size;
    return 0;
  }

  const BchPoly* poly = bch_poly_by_id(poly_id);
  if (poly == nullptr) return -1;
  // A protected blob is never smaller than its data; testing this first keeps
  // a wrapped size computation from ever matching a hostile blob_size.
  if (blob_size > stored_size || bch_encoded_size(blob_size, poly) != stored_size) return -1;

  Owned blob = owned_alloc(blob_size);
  int32_t total = 0;
  const bool stripped = bch_decode_blob(stored, stored_size, blob_size, poly, blob.get(), &total) == 0;
  uint16_t crc = 0;
  if (stripped) {
    *corrected = total;
    crc = crc16_compute(blob.get(), blob_size);
    if (crc == stored_crc16) {
      uint64_t size = 0;
      uint8_t* out = verify_blob_limited(blob.get(), blob_size, level, sha256, limit, &size);
      if (out != nullptr) {
        *data = out;
        *data_size = size;
        return 0;
      }
    }
  }

  // Candidates beyond t.  The area is 16 blobs; unlike every other buffer
  // here its allocation may fail without ending the process.
  const uint64_t slot = blob_size == 0 ? 1 : blob_size;
  if (slot > SIZE_MAX / BCH_MAX_CANDIDATES) return -1;
  Owned area(static_cast<uint8_t*>(std::malloc(slot * BCH_MAX_CANDIDATES)));
  if (!area) return -1;
  const int count =
      bch_blob_candidates(stored, stored_size, blob_size, poly, area.get(), BCH_MAX_CANDIDATES);
  if (count <= 0) {
    if (stripped && crc != stored_crc16) report_crc16_mismatch(stored_crc16, crc);
    return -1;
  }
  uint16_t last_crc = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* candidate = area.get() + static_cast<uint64_t>(i) * blob_size;
    last_crc = crc16_compute(candidate, blob_size);
    if (last_crc != stored_crc16) continue;
    uint64_t size = 0;
    uint8_t* out = verify_blob_limited(candidate, blob_size, level, sha256, limit, &size);
    if (out != nullptr) {
      *data = out;
      *data_size = size;
      return 0;
    }
  }
  if (last_crc != stored_crc16) report_crc16_mismatch(stored_crc16, last_crc);
  return -1;
}

int decode_entry(const uint8_t* stored, uint64_t stored_size, int level, int ecc_flag,
                 uint16_t poly_id, const uint8_t sha256[32], uint64_t blob_size, uint8_t** data,
                 uint64_t* data_size, int32_t* corrected, uint16_t stored_crc16) {
  return decode_entry_limited(stored, stored_size, level, ecc_flag, poly_id, sha256, blob_size, data,
                              data_size, corrected, stored_crc16, DECOMPRESS_NO_LIMIT);
}

int decode_entry_info(const EntryInfo* info, const uint8_t* stored, uint8_t** data,
                      uint64_t* data_size, int32_t* corrected) {
  const unsigned level = compression_level(info->flags);
  if (level > 9) return -1;
  const int ecc = (info->flags & ENTRY_FLAG_ECC) != 0 ? 1 : 0;
  uint8_t* out = nullptr;
  uint64_t size = 0;
  int32_t bits = 0;
  if (decode_entry_limited(stored, info->stored_size, static_cast<int>(level), ecc,
                           entry_poly_id(info->flags), info->sha256, info->blob_size, &out, &size,
                           &bits, info->crc16, info->data_size) != 0)
    return -1;
  Owned owned(out);
  if (size != info->data_size) return -1;
  *data = owned.release();
  *data_size = size;
  *corrected = bits;
  return 0;
}
