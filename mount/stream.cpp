// Entries larger than the cache.  The verification pass runs the archive
// library's streaming entry decoder over the stored bytes.  The chunk reader
// has a decoder of its own that gives data on demand, so that what it holds
// stays bounded however well the data compresses: the stored bytes are read
// with pread, one codeword at a time when the entry carries a BCH layer
// (each codeword decoded on its own, bit errors corrected in memory), else
// 1 MiB at a time, and lzlib's decompressor is asked for at most 64 KiB per
// step.  The data produced is checked against the header's sizes as it
// comes, so a hostile member never expands beyond data_size.  Memory per
// reader: one codeword, one piece of blob, lzlib's decoder (its dictionary)
// and about two chunks.
#include "mount/stream.h"

#include <lzlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/fd.h"
#include "archive/checksum.h"
#include "archive/entry_stream.h"
#include "archive/format.h"
#include "archive/rebuild.h"
#include "bch/decoder.h"
#include "bch/registry.h"
#include "common/display.h"
#include "mount/log.h"

struct StreamDecoder {
  int fd = -1;
  const MountEntry* entry = nullptr;
  const BchPoly* poly = nullptr;  // null without a BCH layer
  LZ_Decoder* lz = nullptr;       // null for data stored uncompressed
  uint64_t stored_pos = 0;        // next stored byte to read
  uint64_t blob_pos = 0;          // blob bytes produced
  uint64_t data_pos = 0;          // data bytes handed out
  MountBytes word;                // one codeword as read
  MountBytes piece;               // blob bytes not yet given to lzlib
  uint64_t piece_pos = 0;
  uint8_t tail[8] = {};           // the last blob bytes seen
  bool finish_sent = false;
  bool rebuilt = false;           // stored bytes read through the recovery record
  ~StreamDecoder() {
    if (lz != nullptr) LZ_decompress_close(lz);
  }
};

namespace {

constexpr uint64_t PLAIN_PIECE = 1u << 20;
constexpr uint64_t LZIP_TRAILER = 20;

void free_decoder(StreamDecoder* d) { delete d; }

// Reads stored bytes: as they are, or as the archive's recovery record proves
// them, with their lost blocks rebuilt in memory.
bool read_stored(int fd, bool rebuilt, uint8_t* buffer, uint64_t size, uint64_t offset) {
  if (!rebuilt) return fd_pread_all(fd, buffer, size, offset);
  RebuildReader* reader = rebuild_shared(fd);
  return reader != nullptr && rebuild_read(reader, buffer, size, offset, nullptr) == 0;
}


void keep_tail(StreamDecoder* d, const uint8_t* bytes, uint64_t n) {
  if (n >= 8) {
    std::memcpy(d->tail, bytes + n - 8, 8);
    return;
  }
  std::memmove(d->tail, d->tail + n, 8 - n);
  std::memcpy(d->tail + 8 - n, bytes, n);
}

// The next piece of blob into d->piece; false when it cannot be read or a
// codeword cannot be decoded.
bool next_piece(StreamDecoder* d) {
  const MountEntry& e = *d->entry;
  const uint64_t left = e.blob_size - d->blob_pos;
  d->piece_pos = 0;
  if (d->poly == nullptr) {
    const uint64_t n = std::min(left, PLAIN_PIECE);
    d->piece.resize(n);
    if (!read_stored(d->fd, d->rebuilt, d->piece.data(), n, e.stored_offset + d->stored_pos)) return false;
    d->stored_pos += n;
  } else {
    const uint64_t len = std::min<uint64_t>(left, bch_data_bytes(d->poly));
    const uint64_t size = bch_codeword_bytes(len, d->poly);
    d->word.resize(size);
    d->piece.resize(len);
    if (d->stored_pos + size > e.stored_size ||
        !read_stored(d->fd, d->rebuilt, d->word.data(), size, e.stored_offset + d->stored_pos))
      return false;
    if (bch_decode_codeword(d->word.data(), size, len, d->poly, d->piece.data(), nullptr) != 0)
      return false;
    d->stored_pos += size;
  }
  d->blob_pos += d->piece.size();
  keep_tail(d, d->piece.data(), d->piece.size());
  return true;
}

// The checks at the end of the entry: every size as the header says, and a
// compressed blob that ended with its member.
int finish(StreamDecoder* d) {
  const MountEntry& e = *d->entry;
  if (d->data_pos != e.data_size || d->blob_pos != e.blob_size || d->stored_pos != e.stored_size)
    return -1;
  if (d->lz != nullptr &&
      (LZ_decompress_errno(d->lz) != LZ_ok || e.blob_size < LZIP_TRAILER ||
       get_le64(d->tail) != e.blob_size))
    return -1;
  return 1;
}

// Appends the next data to out: 0 with some bytes, 1 at the end of a sound
// entry (nothing appended), -1 on failure.
int decoder_next(StreamDecoder* d, MountBytes* out) {
  const MountEntry& e = *d->entry;
  if (d->lz == nullptr) {
    if (d->blob_pos == e.blob_size) return finish(d);
    if (!next_piece(d)) return -1;
    if (d->piece.size() > e.data_size - d->data_pos) return -1;
    out->insert(out->end(), d->piece.begin(), d->piece.end());
    d->data_pos += d->piece.size();
    return 0;
  }
  uint8_t buf[65536];
  for (;;) {
    const uint64_t room = e.data_size - d->data_pos;
    const int want = room >= sizeof buf ? static_cast<int>(sizeof buf) : static_cast<int>(room) + 1;
    const int got = LZ_decompress_read(d->lz, buf, want);
    if (got < 0 || static_cast<uint64_t>(got) > room) return -1;
    if (got > 0) {
      out->insert(out->end(), buf, buf + got);
      d->data_pos += static_cast<uint64_t>(got);
      return 0;
    }
    if (LZ_decompress_finished(d->lz) == 1) return finish(d);
    if (d->piece_pos < d->piece.size()) {
      const int space = LZ_decompress_write_size(d->lz);
      if (space <= 0) return -1;  // neither output nor room for input: stuck
      const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(space), d->piece.size() - d->piece_pos);
      const int wrote = LZ_decompress_write(d->lz, d->piece.data() + d->piece_pos, static_cast<int>(n));
      if (wrote < 0) return -1;
      d->piece_pos += static_cast<uint64_t>(wrote);
      continue;
    }
    if (d->blob_pos < e.blob_size) {
      if (!next_piece(d)) return -1;
      continue;
    }
    if (d->finish_sent) return -1;
    if (LZ_decompress_finish(d->lz) < 0) return -1;
    d->finish_sent = true;
  }
}

// A decoder positioned at data offset `from`, which must be 0 for a
// compressed entry; for one stored uncompressed it starts at the codeword
// holding `from` and *skip is the count of bytes before it to drop.  It reads
// the stored bytes through the record when `rebuilt`.
StreamDecoder* open_decoder(int fd, const MountEntry& e, uint64_t from, uint64_t* skip, bool rebuilt) {
  auto d = std::make_unique<StreamDecoder>();
  d->fd = fd;
  d->rebuilt = rebuilt;
  d->entry = &e;
  *skip = 0;
  if ((e.flags & ENTRY_FLAG_ECC) != 0) {
    d->poly = bch_poly_by_id(entry_poly_id(e.flags));
    if (d->poly == nullptr || e.blob_size > e.stored_size ||
        bch_encoded_size(e.blob_size, d->poly) != e.stored_size)
      return nullptr;
  } else if (e.blob_size != e.stored_size) {
    return nullptr;
  }
  if (compression_level(e.flags) != 0) {
    d->lz = LZ_decompress_open();
    if (d->lz == nullptr || LZ_decompress_errno(d->lz) != LZ_ok) return nullptr;
    return d.release();
  }
  if (from > e.blob_size) from = e.blob_size;
  uint64_t start = from;
  if (d->poly != nullptr) {
    const uint64_t per = bch_data_bytes(d->poly);
    const uint64_t words = from / per;
    start = words * per;
    d->stored_pos = words * bch_codeword_bytes(per, d->poly);
  } else {
    d->stored_pos = start;
  }
  d->blob_pos = start;
  d->data_pos = start;
  *skip = from - start;
  return d.release();
}

void digest(const MountBytes& data, std::array<uint8_t, 32>* out) {
  sha256_buffer(data.data(), data.size(), out->data());
}

// The verification pass, reading the stored bytes as read_stored does.
int prove(int fd, const MountEntry& entry, MountProof* proof, bool rebuilt) {
  proof->chunks.clear();
  proof->rebuilt = rebuilt;
  EntryInfo info;
  tree_entry_info(entry, &info);
  // The agreed decoder proves the entry (every codeword, the CRC-16, the
  // member, the size and the SHA-256); its sink cuts the data into chunks.
  Sha256Context chunk;
  sha256_init(&chunk);
  uint64_t in_chunk = 0;
  auto sink = [&](const uint8_t* bytes, size_t size) -> int {
    while (size > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, MOUNT_CHUNK - in_chunk));
      sha256_update(&chunk, bytes, n);
      in_chunk += n;
      bytes += n;
      size -= n;
      if (in_chunk == MOUNT_CHUNK) {
        sha256_final(&chunk, proof->chunks.emplace_back().data());
        sha256_init(&chunk);
        in_chunk = 0;
      }
    }
    return 0;
  };
  EntryDecoderOwner decoder(entry_decoder_open(&info, sink));
  MountBytes piece(PLAIN_PIECE);
  for (uint64_t pos = 0; pos < entry.stored_size;) {
    const uint64_t n = std::min<uint64_t>(PLAIN_PIECE, entry.stored_size - pos);
    if (!read_stored(fd, rebuilt, piece.data(), n, entry.stored_offset + pos)) return -1;
    if (entry_decoder_write(decoder.get(), piece.data(), n) != 0) return -1;
    pos += n;
  }
  EntryDecodeResult result{};
  if (entry_decoder_finish(decoder.get(), &result) != 0 || result.outcome != ENTRY_DECODE_INTACT)
    return -1;
  if (in_chunk != 0) sha256_final(&chunk, proof->chunks.emplace_back().data());
  return 0;
}

}  // namespace

int stream_prove(int fd, const MountEntry& entry, MountProof* proof) {
  if (prove(fd, entry, proof, false) == 0) return 0;
  // Lost blocks that the recovery record rebuilds.
  if (rebuild_shared(fd) == nullptr || prove(fd, entry, proof, true) != 0) return -1;
  log_line("%s: rebuilt from the record in memory", display_name(entry.name.c_str()).c_str());
  return 0;
}

namespace {

// Makes chunk `index` the cursor's proven chunk.  0, or -1 when it cannot
// be decoded or differs from the proof.
int load_chunk(int fd, const MountEntry& entry, const MountProof& proof, MountCursor* c,
               uint64_t index) {
  c->chunk = -1;
  const bool compressed = compression_level(entry.flags) != 0;
  if (c->decoder == nullptr || c->next_chunk > index || (!compressed && c->next_chunk != index)) {
    uint64_t skip = 0;
    const uint64_t from = compressed ? 0 : index * MOUNT_CHUNK;
    StreamDecoder* d = open_decoder(fd, entry, from, &skip, proof.rebuilt);
    if (d == nullptr) return -1;
    c->decoder = std::unique_ptr<StreamDecoder, void (*)(StreamDecoder*)>(d, free_decoder);
    c->next_chunk = compressed ? 0 : index;
    c->ahead.clear();
    // The bytes of the first codeword that lie before the chunk are dropped.
    while (c->ahead.size() < skip)
      if (decoder_next(d, &c->ahead) != 0) return -1;
    c->ahead.erase(c->ahead.begin(), c->ahead.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  for (;;) {
    const uint64_t want = std::min(MOUNT_CHUNK, entry.data_size - c->next_chunk * MOUNT_CHUNK);
    while (c->ahead.size() < want)
      if (decoder_next(c->decoder.get(), &c->ahead) != 0) return -1;
    const auto end = c->ahead.begin() + static_cast<std::ptrdiff_t>(want);
    const bool wanted = c->next_chunk == index;
    if (wanted) c->data.assign(c->ahead.begin(), end);
    c->ahead.erase(c->ahead.begin(), end);
    c->next_chunk += 1;
    if (!wanted) continue;
    std::array<uint8_t, 32> sha;
    digest(c->data, &sha);
    if (index >= proof.chunks.size() || sha != proof.chunks[index]) return -1;
    c->chunk = static_cast<int64_t>(index);
    return 0;
  }
}

}  // namespace

int64_t stream_read(int fd, const MountEntry& entry, const MountProof& proof, MountCursor* cursor,
                    uint8_t* buf, uint64_t size, uint64_t offset) {
  uint64_t copied = 0;
  while (copied < size && offset + copied < entry.data_size) {
    const uint64_t at = offset + copied;
    const uint64_t index = at / MOUNT_CHUNK;
    if (cursor->chunk != static_cast<int64_t>(index) && load_chunk(fd, entry, proof, cursor, index) != 0)
      return -1;
    const uint64_t within = at - index * MOUNT_CHUNK;
    const uint64_t chunk_len = std::min(MOUNT_CHUNK, entry.data_size - index * MOUNT_CHUNK);
    const uint64_t n = std::min(size - copied, chunk_len - within);
    std::memcpy(buf + copied, cursor->data.data() + within, n);
    copied += n;
  }
  return static_cast<int64_t>(copied);
}
