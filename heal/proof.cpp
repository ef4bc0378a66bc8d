// The proof of a stripped blob.  A compressed blob must be exactly one lzip
// member: its last 8 bytes (the member size of the lzip trailer) must equal
// the blob's size, which only the last piece shows, so that test waits for
// the end.  The member is decompressed through lzlib's streaming decoder as
// the pieces come, no read asking for more than one byte past data_size, and
// the output is hashed, never kept.  An uncompressed blob is hashed as it
// comes; its size must equal data_size.
#include "heal/proof.h"

#include <lzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "archive/checksum.h"
#include "archive/compress.h"

namespace {

constexpr int read_chunk = 65536;
constexpr uint64_t lzip_trailer_size = 20;

struct DecoderCloser {
  void operator()(LZ_Decoder* d) const { LZ_decompress_close(d); }
};

int clamp_int(uint64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

}  // namespace

struct BlobProofState {
  const EntryInfo info;
  const bool compressed;
  bool failed = false;
  uint64_t fed = 0;        // blob bytes fed so far
  uint8_t tail[8] = {};    // the last bytes fed, oldest first
  uint64_t produced = 0;   // decompressed bytes, never above data_size
  Sha256Context sha;
  std::unique_ptr<LZ_Decoder, DecoderCloser> decoder;
  uint8_t chunk[read_chunk];

  explicit BlobProofState(const EntryInfo& entry)
      : info(entry), compressed(compression_level(entry.flags) != 0) {
    sha256_init(&sha);
    if (!compressed) {
      failed = info.blob_size != info.data_size;
      return;
    }
    decoder.reset(LZ_decompress_open());
    if (!decoder || LZ_decompress_errno(decoder.get()) != LZ_ok) failed = true;
  }

  void keep_tail(const uint8_t* bytes, uint64_t size) {
    if (size >= sizeof tail) {
      std::memcpy(tail, bytes + size - sizeof tail, sizeof tail);
      return;
    }
    std::memmove(tail, tail + size, sizeof tail - size);
    std::memcpy(tail + sizeof tail - size, bytes, size);
  }

  // One read of at most 64 KiB; -1 on failure or when data_size is passed.
  int read_some() {
    const uint64_t room = info.data_size - produced;
    const int want = room >= read_chunk ? read_chunk : static_cast<int>(room) + 1;
    const int got = LZ_decompress_read(decoder.get(), chunk, want);
    if (got < 0 || static_cast<uint64_t>(got) > room) return -1;
    if (got > 0) sha256_update(&sha, chunk, static_cast<uint64_t>(got));
    produced += static_cast<uint64_t>(got);
    return got;
  }

  bool decompress(const uint8_t* bytes, uint64_t size) {
    LZ_Decoder* d = decoder.get();
    uint64_t pos = 0;
    while (pos < size) {
      const int write_size = LZ_decompress_write_size(d);
      if (write_size <= 0) {
        if (read_some() <= 0) return false;
        continue;
      }
      const int written =
          LZ_decompress_write(d, bytes + pos, clamp_int(std::min<uint64_t>(write_size, size - pos)));
      if (written < 0) return false;
      for (;;) {
        const int got = read_some();
        if (got < 0) return false;
        if (got == 0) break;
      }
      pos += static_cast<uint64_t>(written);
    }
    return true;
  }

  bool end_member() {
    LZ_Decoder* d = decoder.get();
    if (fed < lzip_trailer_size || get_le64(tail) != fed) return false;
    if (LZ_decompress_finish(d) < 0) return false;
    for (;;) {
      const int got = read_some();
      if (got < 0) return false;
      if (LZ_decompress_finished(d) == 1) break;
      if (got == 0) return false;
    }
    return LZ_decompress_errno(d) == LZ_ok && produced == info.data_size;
  }
};

BlobProof::BlobProof(const EntryInfo& info) : state_(std::make_unique<BlobProofState>(info)) {}

BlobProof::~BlobProof() = default;

void BlobProof::feed(const uint8_t* bytes, uint64_t size) {
  BlobProofState& s = *state_;
  if (s.failed || size == 0) return;
  s.keep_tail(bytes, size);
  s.fed += size;
  if (!s.compressed) {
    sha256_update(&s.sha, bytes, size);
    return;
  }
  if (!s.decompress(bytes, size)) s.failed = true;
}

bool BlobProof::finish() {
  BlobProofState& s = *state_;
  if (s.failed) return false;
  if (s.compressed && !s.end_member()) return false;
  uint8_t digest[32];
  sha256_final(&s.sha, digest);
  return std::memcmp(digest, s.info.sha256, sizeof digest) == 0;
}

bool blob_verifies(const EntryInfo& info, const uint8_t* blob) {
  uint8_t digest[32];
  if (compression_level(info.flags) != 0) {
    // The data is hashed as it is decompressed, never held whole: the
    // verdict is the same, and memory does not grow with data_size.
    uint64_t size = 0;
    if (decompress_digest(blob, info.blob_size, info.data_size, &size, digest) != 0) return false;
    if (size != info.data_size) return false;
  } else {
    if (info.blob_size != info.data_size) return false;
    sha256_buffer(blob, info.blob_size, digest);
  }
  return std::memcmp(digest, info.sha256, sizeof digest) == 0;
}
