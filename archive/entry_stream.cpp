// The streaming entry codec.
//
// Encoder: data -> SHA-256 -> (levels 1..9) lzlib member -> blob stage
// (CRC-16, size) -> BCH stage -> stored bytes gathered into runs of about
// 1 MiB for the sink.  The BCH stage encodes whole runs of full codewords with
// bch_encode_blob: the protected layout cuts a blob into k-byte chunks, so a
// run of full chunks encodes to exactly the codewords the whole blob has
// there, and the blob's last chunk encodes alone at finish.  Until the blob
// outgrows one codeword of the largest code of its t, the stage only holds
// it, because a blob that ends within that codeword gets the smallest code
// holding it.  Data is held back from the compressor until it reaches
// ENTRY_STREAM_MIN_COMPRESSIBLE bytes: a member has a 6-byte header, a
// 20-byte trailer and at least the 5 bytes of the range coder's flush, so it
// is never shorter than fewer data bytes, and such entries never open one.
//
// Decoder: stored bytes -> BCH stage (codewords gathered into runs and
// stripped with bch_decode_blob, the tail codeword alone) -> blob stage
// (CRC-16, the last 8 bytes kept for the single-member check) -> (levels
// 1..9) lzlib -> data stage (count against data_size, SHA-256, sink).  The
// data stage refuses the first byte past data_size, so a hostile member never
// expands further than that.  After a damaged member or excess data the blob
// is still CRC-16'd, which tells a damaged blob from a bad member.
#include "archive/entry_stream.h"

#include <lzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "archive/checksum.h"
#include "archive/compress.h"
#include "bch/decoder.h"
#include "bch/encoder.h"

namespace {

constexpr size_t gather_bytes = size_t{1} << 20;  // stored bytes per sink call / strip run
// The encoder's runs are smaller: every encoder of a block in flight holds
// them (a run of codewords, its encoding and the gathered output), and its
// sink gathers the stored bytes anyway.
constexpr size_t encode_gather_bytes = size_t{256} << 10;
constexpr int lz_chunk = 65536;
constexpr uint64_t lzip_trailer_size = 20;

struct LzEncoderCloser {
  void operator()(LZ_Encoder* e) const { LZ_compress_close(e); }
};
struct LzDecoderCloser {
  void operator()(LZ_Decoder* d) const { LZ_decompress_close(d); }
};

int clamp_int(uint64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

}  // namespace

struct EntryEncoder {
  int level = 0;
  EccRequest ecc{};
  uint64_t hint = 0;
  EntryStreamSink sink;
  int error = 0;

  Sha256Context sha{};
  uint64_t data_size = 0;
  std::vector<uint8_t> early;  // data held back before the compressor opens
  std::unique_ptr<LZ_Encoder, LzEncoderCloser> lz;
  bool compressing = false;    // the blob is the member

  uint16_t crc = 0xFFFF;
  uint64_t blob_size = 0;

  const BchPoly* poly = nullptr;  // fixed code: pinned, or the largest once outgrown
  const BchPoly* largest = nullptr;
  uint64_t k = 0;                 // data bytes per full codeword of `poly`
  std::vector<uint8_t> hold;      // blob bytes not yet encoded
  std::vector<uint8_t> encoded;   // scratch for one run of codewords
  std::vector<uint8_t> out;       // stored bytes gathered for the sink
  uint64_t stored_size = 0;
};

namespace {

int emit(EntryEncoder* e, const uint8_t* bytes, size_t size) {
  e->stored_size += size;
  if (e->out.size() + size < encode_gather_bytes) {
    e->out.insert(e->out.end(), bytes, bytes + size);
    return 0;
  }
  if (!e->out.empty()) {
    const int rc = e->sink(e->out.data(), e->out.size());
    e->out.clear();
    if (rc != 0) return rc;
  }
  if (size >= encode_gather_bytes) return e->sink(bytes, size);
  e->out.insert(e->out.end(), bytes, bytes + size);
  return 0;
}

int flush_out(EntryEncoder* e) {
  if (e->out.empty()) return 0;
  const int rc = e->sink(e->out.data(), e->out.size());
  e->out.clear();
  return rc;
}

// Encodes len blob bytes (whole codewords of e->poly, or the blob's last
// chunk) and hands the codewords on.
int encode_run(EntryEncoder* e, const uint8_t* bytes, uint64_t len) {
  const uint64_t size = bch_encoded_size(len, e->poly);
  e->encoded.resize(size);
  if (bch_encode_blob(bytes, len, e->poly, e->encoded.data()) != size) return ENTRY_STREAM_FAILED;
  return emit(e, e->encoded.data(), e->encoded.size());
}

// Blob bytes under a fixed code: full runs of codewords are encoded as soon
// as they are complete, straight from the input where possible; less than a
// run stays held.
int protect_in(EntryEncoder* e, const uint8_t* bytes, size_t size) {
  const uint64_t run = std::max<uint64_t>(1, encode_gather_bytes / e->k) * e->k;
  if (!e->hold.empty()) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(size, run - e->hold.size()));
    e->hold.insert(e->hold.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
    if (e->hold.size() < run) return 0;
    const int rc = encode_run(e, e->hold.data(), run);
    e->hold.clear();
    if (rc != 0) return rc;
  }
  while (size >= run) {
    const int rc = encode_run(e, bytes, run);
    if (rc != 0) return rc;
    bytes += run;
    size -= run;
  }
  e->hold.assign(bytes, bytes + size);
  return 0;
}

// Blob bytes in: CRC-16, then straight out, or through the BCH layer.
int blob_in(EntryEncoder* e, const uint8_t* bytes, size_t size) {
  e->crc = crc16_update(e->crc, bytes, size);
  e->blob_size += size;
  if (e->largest == nullptr && e->poly == nullptr) return emit(e, bytes, size);
  if (e->poly == nullptr) {
    // Still choosing: one codeword of the largest code may yet hold it all.
    const uint64_t limit = bch_data_bytes(e->largest);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(size, limit + 1 - e->hold.size()));
    e->hold.insert(e->hold.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
    if (e->hold.size() <= limit) return 0;
    e->poly = e->largest;
    e->k = bch_data_bytes(e->poly);
    std::vector<uint8_t> first;
    first.swap(e->hold);
    const int rc = protect_in(e, first.data(), first.size());
    if (rc != 0) return rc;
  }
  return protect_in(e, bytes, size);
}

int drain_lz(EntryEncoder* e) {
  uint8_t chunk[lz_chunk];
  for (;;) {
    const int got = LZ_compress_read(e->lz.get(), chunk, lz_chunk);
    if (got < 0) return ENTRY_STREAM_FAILED;
    if (got == 0) return 0;
    const int rc = blob_in(e, chunk, static_cast<size_t>(got));
    if (rc != 0) return rc;
  }
}

int compress_in(EntryEncoder* e, const uint8_t* data, size_t size) {
  while (size > 0) {
    const int room = LZ_compress_write_size(e->lz.get());
    if (room < 0) return ENTRY_STREAM_FAILED;
    if (room == 0) {
      const int rc = drain_lz(e);
      if (rc != 0) return rc;
      if (LZ_compress_write_size(e->lz.get()) == 0) return ENTRY_STREAM_FAILED;
      continue;
    }
    const int written = LZ_compress_write(e->lz.get(), data, std::min(room, clamp_int(size)));
    if (written < 0) return ENTRY_STREAM_FAILED;
    data += written;
    size -= static_cast<size_t>(written);
    const int rc = drain_lz(e);
    if (rc != 0) return rc;
  }
  return 0;
}

int open_compressor(EntryEncoder* e) {
  e->lz.reset(LZ_compress_open(compress_dictionary_size(e->level, e->hint),
                               compress_match_len_limit(e->level), 0xFFFFFFFFFFFFFFFFull));
  if (!e->lz || LZ_compress_errno(e->lz.get()) != LZ_ok) return ENTRY_STREAM_FAILED;
  e->compressing = true;
  std::vector<uint8_t> early;
  early.swap(e->early);
  return compress_in(e, early.data(), early.size());
}

}  // namespace

EntryEncoder* entry_encoder_open(int level, EccRequest ecc, uint64_t size_hint, EntryStreamSink sink) {
  if (level < 0 || level > 9) return nullptr;
  auto e = std::make_unique<EntryEncoder>();
  e->level = level;
  e->ecc = ecc;
  e->hint = size_hint;
  e->sink = std::move(sink);
  if (ecc.poly != nullptr) {
    e->poly = ecc.poly;
    e->k = bch_data_bytes(ecc.poly);
  } else if (ecc.t > 0) {
    e->largest = bch_largest_poly(static_cast<unsigned>(ecc.t));
    if (e->largest == nullptr || bch_pick_poly(0, static_cast<unsigned>(ecc.t)) == nullptr)
      return nullptr;
  }
  sha256_init(&e->sha);
  return e.release();
}

int entry_encoder_write(EntryEncoder* e, const uint8_t* data, size_t size) {
  if (e->error != 0) return e->error;
  if (size == 0) return 0;
  sha256_update(&e->sha, data, size);
  e->data_size += size;
  int rc = 0;
  if (e->level == 0) {
    rc = blob_in(e, data, size);
  } else if (e->compressing) {
    rc = compress_in(e, data, size);
  } else {
    e->early.insert(e->early.end(), data, data + size);
    if (e->early.size() >= ENTRY_STREAM_MIN_COMPRESSIBLE) rc = open_compressor(e);
  }
  e->error = rc;
  return rc;
}

int entry_encoder_finish(EntryEncoder* e, EntryEncodeResult* result) {
  if (e->error != 0) return e->error;
  int rc = 0;
  int level = e->level;
  if (e->compressing) {
    if (LZ_compress_finish(e->lz.get()) < 0) rc = ENTRY_STREAM_FAILED;
    while (rc == 0 && LZ_compress_finished(e->lz.get()) != 1) {
      uint8_t chunk[lz_chunk];
      const int got = LZ_compress_read(e->lz.get(), chunk, lz_chunk);
      if (got <= 0 && LZ_compress_finished(e->lz.get()) != 1) {
        rc = ENTRY_STREAM_FAILED;
        break;
      }
      if (got > 0) rc = blob_in(e, chunk, static_cast<size_t>(got));
    }
    if (rc == 0 && e->blob_size >= e->data_size) rc = ENTRY_STREAM_NOT_SHORTER;
  } else if (level != 0) {
    // Too short to compress: the held data is the blob.
    level = 0;
    std::vector<uint8_t> early;
    early.swap(e->early);
    rc = blob_in(e, early.data(), early.size());
  }
  if (rc == 0 && (e->poly != nullptr || e->largest != nullptr)) {
    if (e->poly == nullptr) {
      e->poly = bch_pick_poly(e->blob_size, static_cast<unsigned>(e->ecc.t));
      if (e->poly == nullptr) e->poly = e->largest;
    }
    // The held rest is the blob's last chunk; an empty blob is one codeword
    // of parity only.
    if (!e->hold.empty() || e->blob_size == 0) rc = encode_run(e, e->hold.data(), e->hold.size());
  }
  if (rc == 0) rc = flush_out(e);
  if (rc != 0) {
    e->error = rc;
    return rc;
  }
  EntryEncodeResult r{};
  r.data_size = e->data_size;
  r.blob_size = e->blob_size;
  r.stored_size = e->stored_size;
  sha256_final(&e->sha, r.sha256);
  r.crc16 = e->crc;
  r.poly = e->poly;
  r.poly_id = e->poly != nullptr ? e->poly->id : 0;
  r.ecc_flag = e->poly != nullptr ? 1 : 0;
  r.effective_level = level;
  *result = r;
  e->error = ENTRY_STREAM_FAILED;  // finished: nothing more to feed
  return 0;
}

void entry_encoder_close(EntryEncoder* e) { delete e; }

uint64_t entry_encoder_memory(int level, EccRequest ecc, uint64_t size_hint, uint64_t data_size) {
  // The held blob bytes, one run of codewords and its encoding, and the
  // gathered output: about encode_gather_bytes each, at least one codeword.
  uint64_t runs = 3 * encode_gather_bytes;
  if (ecc.poly != nullptr || ecc.t > 0) {
    const BchPoly* poly = ecc.poly != nullptr ? ecc.poly : bch_largest_poly(static_cast<unsigned>(ecc.t));
    if (poly != nullptr) runs += 2 * bch_encoded_size(bch_data_bytes(poly), poly);
  }
  if (level == 0 || data_size < ENTRY_STREAM_MIN_COMPRESSIBLE) return runs;
  return runs + compress_encoder_memory(level, size_hint, data_size);
}

uint64_t entry_stored_bound(EccRequest ecc, uint64_t data_size) {
  // An lzip member of random data is about 1.4 % longer than the data
  // (measured at levels 1, 6 and 9); a thirty-second covers it with room.
  const uint64_t blob = data_size + data_size / 32 + 64;
  if (ecc.poly == nullptr && ecc.t <= 0) return blob;
  const BchPoly* poly = ecc.poly != nullptr ? ecc.poly : bch_largest_poly(static_cast<unsigned>(ecc.t));
  return poly != nullptr ? bch_encoded_size(blob, poly) : blob;
}

struct EntryDecoder {
  EntryStreamSink sink;
  int level = 0;
  const BchPoly* poly = nullptr;
  uint64_t data_size = 0;
  uint64_t stored_size = 0;
  uint64_t blob_size = 0;
  uint8_t sha256[32]{};
  uint16_t header_crc = 0;

  int outcome = ENTRY_DECODE_INTACT;  // first damage seen in the layer or data
  bool dead = false;                  // nothing more is decoded (layout, strip failure, sink)
  int sink_error = 0;
  uint64_t stored_seen = 0;
  int32_t corrected = 0;

  // BCH stage.
  uint64_t k = 0, cw = 0, pb = 0;
  uint64_t full_left = 0;   // full codewords still to strip
  uint64_t tail_len = 0;    // data bytes of the last, short codeword
  bool tail_left = false;   // it is still to come
  std::vector<uint8_t> gather;
  std::vector<uint8_t> stripped;

  // Blob stage.
  uint16_t crc = 0xFFFF;
  uint64_t blob_seen = 0;
  uint8_t last8[8]{};
  std::unique_ptr<LZ_Decoder, LzDecoderCloser> lz;
  bool member_bad = false;

  // Data stage.
  bool hash = true;  // false: the caller hashes the data
  Sha256Context sha{};
  uint64_t data_seen = 0;
};

namespace {

void damage(EntryDecoder* d, int outcome) {
  if (d->outcome == ENTRY_DECODE_INTACT) d->outcome = outcome;
}

void data_in(EntryDecoder* d, const uint8_t* bytes, size_t size) {
  if (d->outcome != ENTRY_DECODE_INTACT || d->dead) return;
  if (size > d->data_size - d->data_seen) {
    damage(d, ENTRY_DECODE_SIZE);
    return;
  }
  d->data_seen += size;
  if (d->hash) sha256_update(&d->sha, bytes, size);
  const int rc = d->sink(bytes, size);
  if (rc != 0) {
    d->sink_error = rc;
    d->dead = true;
  }
}

// Drains decompressed output; asks for at most one byte past data_size.
void drain_lz(EntryDecoder* d) {
  uint8_t chunk[lz_chunk];
  while (!d->member_bad && d->outcome == ENTRY_DECODE_INTACT && !d->dead) {
    const uint64_t room = d->data_size - d->data_seen;
    const int want = room >= lz_chunk ? lz_chunk : static_cast<int>(room) + 1;
    const int got = LZ_decompress_read(d->lz.get(), chunk, want);
    if (got < 0) {
      d->member_bad = true;
      return;
    }
    if (got == 0) return;
    data_in(d, chunk, static_cast<size_t>(got));
  }
}

void blob_in(EntryDecoder* d, const uint8_t* bytes, size_t size) {
  d->crc = crc16_update(d->crc, bytes, size);
  // The last 8 bytes seen, for the single-member check at the end.
  if (size >= 8) {
    std::memcpy(d->last8, bytes + size - 8, 8);
  } else {
    std::memmove(d->last8, d->last8 + size, 8 - size);
    std::memcpy(d->last8 + 8 - size, bytes, size);
  }
  d->blob_seen += size;
  if (d->level == 0) {
    data_in(d, bytes, size);
    return;
  }
  while (size > 0 && !d->member_bad && d->outcome == ENTRY_DECODE_INTACT && !d->dead) {
    const int room = LZ_decompress_write_size(d->lz.get());
    if (room < 0) {
      d->member_bad = true;
      return;
    }
    if (room == 0) {
      drain_lz(d);
      if (LZ_decompress_write_size(d->lz.get()) == 0) d->member_bad = true;
      continue;
    }
    const int written = LZ_decompress_write(d->lz.get(), bytes, std::min(room, clamp_int(size)));
    if (written < 0) {
      d->member_bad = true;
      return;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
    drain_lz(d);
  }
}

// Strips `count` full codewords, or the tail codeword when count is 0, from
// the front of `in`.
void strip(EntryDecoder* d, const uint8_t* in, uint64_t count) {
  const uint64_t data_len = count > 0 ? count * d->k : d->tail_len;
  const uint64_t size = count > 0 ? count * d->cw : d->tail_len + d->pb;
  d->stripped.resize(std::max<uint64_t>(data_len, 1));
  int32_t total = 0;
  if (bch_decode_blob(in, size, data_len, d->poly, d->stripped.data(), &total) != 0) {
    d->outcome = ENTRY_DECODE_UNCORRECTABLE;
    d->dead = true;
    return;
  }
  d->corrected += total;
  blob_in(d, d->stripped.data(), data_len);
}

void protected_in(EntryDecoder* d, const uint8_t* in, size_t size) {
  const uint64_t run = std::max<uint64_t>(1, gather_bytes / d->cw);
  while (size > 0 && !d->dead) {
    // Whole runs straight from the input when nothing is gathered.
    if (d->gather.empty() && d->full_left > 0) {
      const uint64_t count = std::min<uint64_t>({d->full_left, run, size / d->cw});
      if (count > 0) {
        strip(d, in, count);
        d->full_left -= count;
        in += count * d->cw;
        size -= count * d->cw;
        continue;
      }
    }
    const uint64_t need =
        d->full_left > 0 ? std::min<uint64_t>(d->full_left, run) * d->cw : d->tail_len + d->pb;
    const uint64_t take = std::min<uint64_t>(need - d->gather.size(), size);
    d->gather.insert(d->gather.end(), in, in + take);
    in += take;
    size -= take;
    if (d->gather.size() < need) return;
    if (d->full_left > 0) {
      const uint64_t count = std::min<uint64_t>(d->full_left, run);
      strip(d, d->gather.data(), count);
      d->full_left -= count;
    } else {
      strip(d, d->gather.data(), 0);
      d->tail_left = false;
    }
    d->gather.clear();
  }
}

}  // namespace

EntryDecoder* entry_decoder_open(const EntryInfo* info, EntryStreamSink sink) {
  auto d = std::make_unique<EntryDecoder>();
  d->sink = std::move(sink);
  d->data_size = info->data_size;
  d->stored_size = info->stored_size;
  d->blob_size = info->blob_size;
  std::memcpy(d->sha256, info->sha256, 32);
  d->header_crc = info->crc16;
  sha256_init(&d->sha);
  const unsigned level = compression_level(info->flags);
  d->level = static_cast<int>(level);
  bool layout_ok = level <= 9;
  if (info->flags & ENTRY_FLAG_ECC) {
    d->poly = bch_poly_by_id(entry_poly_id(info->flags));
    // A protected blob is never larger than its stored bytes; testing this
    // first keeps a wrapped size computation from matching a hostile header.
    layout_ok = layout_ok && d->poly != nullptr && info->blob_size <= info->stored_size &&
                bch_encoded_size(info->blob_size, d->poly) == info->stored_size;
    if (layout_ok) {
      d->k = bch_data_bytes(d->poly);
      d->pb = bch_parity_bytes(d->poly);
      d->cw = d->k + d->pb;
      d->full_left = info->blob_size / d->k;
      d->tail_len = info->blob_size % d->k;
      d->tail_left = d->tail_len > 0 || info->blob_size == 0;
    }
  } else {
    layout_ok = layout_ok && info->blob_size == info->stored_size;
  }
  if (layout_ok && level != 0) {
    d->lz.reset(LZ_decompress_open());
    if (!d->lz || LZ_decompress_errno(d->lz.get()) != LZ_ok) d->member_bad = true;
  }
  if (!layout_ok) {
    d->outcome = ENTRY_DECODE_LAYOUT;
    d->dead = true;
  }
  return d.release();
}

int entry_decoder_write(EntryDecoder* d, const uint8_t* stored, size_t size) {
  if (d->sink_error != 0) return d->sink_error;
  if (d->dead) return 1;
  if (size > d->stored_size - d->stored_seen) {
    d->outcome = ENTRY_DECODE_LAYOUT;
    d->dead = true;
    return 1;
  }
  d->stored_seen += size;
  if (d->poly != nullptr)
    protected_in(d, stored, size);
  else
    blob_in(d, stored, size);
  if (d->sink_error != 0) return d->sink_error;
  return d->dead || d->member_bad || d->outcome != ENTRY_DECODE_INTACT ? 1 : 0;
}

namespace {

// `given` yields the caller's digest of the data; null for the decoder's
// own, which an unhashed decoder does not have (it then never reports intact).
int finish(EntryDecoder* d, const EntryDataDigest* given, EntryDecodeResult* result) {
  if (d->sink_error != 0) return d->sink_error;
  if (!d->dead && d->stored_seen != d->stored_size) {
    d->outcome = ENTRY_DECODE_LAYOUT;
    d->dead = true;
  }
  if (!d->dead && d->level != 0 && !d->member_bad && d->outcome == ENTRY_DECODE_INTACT) {
    if (LZ_decompress_finish(d->lz.get()) < 0) d->member_bad = true;
    while (!d->member_bad && d->outcome == ENTRY_DECODE_INTACT && !d->dead &&
           LZ_decompress_finished(d->lz.get()) != 1) {
      const uint64_t before = d->data_seen;
      drain_lz(d);
      if (d->data_seen == before && d->outcome == ENTRY_DECODE_INTACT &&
          LZ_decompress_finished(d->lz.get()) != 1)
        d->member_bad = true;
    }
    if (d->sink_error != 0) return d->sink_error;
    if (!d->member_bad && LZ_decompress_errno(d->lz.get()) != LZ_ok) d->member_bad = true;
    // One member exactly: its trailer ends with its own size.
    if (d->blob_size < lzip_trailer_size || get_le64(d->last8) != d->blob_size) d->member_bad = true;
  }
  int outcome = d->outcome;
  if (!d->dead) {
    if (d->crc != d->header_crc) {
      outcome = ENTRY_DECODE_CRC16;
    } else if (d->member_bad) {
      outcome = ENTRY_DECODE_MEMBER;
    } else if (outcome == ENTRY_DECODE_INTACT) {
      uint8_t digest[32]{};
      bool have = false;
      if (d->data_seen == d->data_size && given != nullptr) {
        (*given)(digest);
        have = true;
      } else if (d->data_seen == d->data_size && d->hash) {
        sha256_final(&d->sha, digest);
        have = true;
      }
      if (d->data_seen != d->data_size)
        outcome = ENTRY_DECODE_SIZE;
      else if (!have || std::memcmp(digest, d->sha256, 32) != 0)
        outcome = ENTRY_DECODE_SHA256;
    }
  }
  result->outcome = outcome;
  result->corrected = d->corrected;
  result->crc16 = d->crc;
  result->data_bytes = d->data_seen;
  d->dead = true;
  return 0;
}

}  // namespace

int entry_decoder_finish(EntryDecoder* d, EntryDecodeResult* result) { return finish(d, nullptr, result); }

EntryDecoder* entry_decoder_open_unhashed(const EntryInfo* info, EntryStreamSink sink) {
  EntryDecoder* d = entry_decoder_open(info, std::move(sink));
  d->hash = false;
  return d;
}

int entry_decoder_finish_digest(EntryDecoder* d, const EntryDataDigest& digest, EntryDecodeResult* result) {
  return finish(d, &digest, result);
}

void entry_decoder_close(EntryDecoder* d) { delete d; }
