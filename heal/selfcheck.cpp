// The self-check of a re-encoded entry without a whole-entry copy.  A clean
// codeword decodes to its own data bytes, so "every remainder is zero and
// every codeword's data bytes equal the blob's" implies that the decode
// succeeds with exactly the blob; the remainder and the compare of each
// codeword run while its bytes are still in cache.  When the proof does not
// hold (a codeword that the decoder would repair, or any mismatch), the full
// decode decides, so the verdict never differs from it.
#include "heal/selfcheck.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/support.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/remainder.h"

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
struct EncoderDeleter {
  void operator()(BchEncoder* e) const { bch_encoder_free(e); }
};

bool all_zero(const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Codewords of a small-k code are stripped in batches into this many bytes,
// a buffer that stays in cache, and compared from there.
constexpr uint64_t kBatchBytes = 64 * 1024;

}  // namespace

bool reencoded_proven_in_place(const uint8_t* stored, uint64_t size, const uint8_t* blob,
                     uint64_t blob_size, const BchPoly* poly) {
  const std::unique_ptr<BchEncoder, EncoderDeleter> enc(bch_encoder_new(poly));
  if (!enc) return false;
  const uint64_t pb = static_cast<uint64_t>(enc->parity_bytes);
  const uint64_t k = bch_data_bytes(poly);
  if (bch_encoded_size(blob_size, poly) != size) return false;
  const std::unique_ptr<uint8_t, FreeDeleter> reg(static_cast<uint8_t*>(must_alloc(pb)));
  std::unique_ptr<uint8_t, FreeDeleter> batch;
  const uint64_t batch_words = k + pb <= BCH_REMAINDER_BULK_BYTES ? std::max<uint64_t>(1, kBatchBytes / k) : 0;
  if (batch_words > 0) batch.reset(static_cast<uint8_t*>(must_alloc(batch_words * k)));
  uint64_t pos = 0, done = 0;
  do {
    const uint64_t full = (blob_size - done) / k;
    if (batch_words > 0 && full > 0) {
      const uint64_t count = std::min(full, batch_words);
      if (bch_remainder_strip_clean(stored + pos, count, enc.get(), batch.get()) != count) return false;
      if (std::memcmp(batch.get(), blob + done, count * k) != 0) return false;
      done += count * k;
      pos += count * (k + pb);
      if (done >= blob_size) break;
      continue;
    }
    const uint64_t len = std::min(blob_size - done, k);
    bch_codeword_remainder(stored + pos, len, stored + pos + len, enc.get(), reg.get());
    if (!all_zero(reg.get(), pb)) return false;
    if (len > 0 && std::memcmp(stored + pos, blob + done, len) != 0) return false;
    done += len;
    pos += len + pb;
  } while (done < blob_size);
  return pos == size;
}

bool reencoded_decodes_to_by_copy(const uint8_t* stored, uint64_t size, const uint8_t* blob,
                                  uint64_t blob_size, const BchPoly* poly) {
  const std::unique_ptr<uint8_t, FreeDeleter> check(
      static_cast<uint8_t*>(must_alloc(blob_size)));
  int32_t corrected = 0;
  return bch_decode_blob(stored, size, blob_size, poly, check.get(), &corrected) == 0 &&
         (blob_size == 0 || std::memcmp(check.get(), blob, blob_size) == 0);
}

bool reencoded_decodes_to(const uint8_t* stored, uint64_t size, const uint8_t* blob,
                          uint64_t blob_size, const BchPoly* poly) {
  return reencoded_proven_in_place(stored, size, blob, blob_size, poly) ||
         reencoded_decodes_to_by_copy(stored, size, blob, blob_size, poly);
}
