// The compression adapter: one lzip member per compressed blob, made and read
// memory to memory through lzlib's streaming interface.  Input is written no
// faster than lzlib says it accepts, output is drained in reads of at most
// 64 KiB into one scratch buffer and appended to a geometrically growing
// ByteBuffer.  Compression levels map to the dictionary sizes and match-length
// limits of the table below; level 0 (65535, 16) selects lzlib's fast encoder.
// Like the lzip program, a member's dictionary is never larger than its
// input (nor smaller than lzlib's minimum): the encoder's memory is about
// ten times its dictionary, so a small input then costs what its data costs.
//
// Decompression may be given a limit on the output size: then no read asks
// lzlib for more than one byte past the limit, the output buffer never grows
// beyond the limit, and the first byte too many fails the call.  A blob must
// be exactly one member: lzlib refuses trailing garbage itself, and a second
// member is caught by the member size in the lzip trailer (the last 8 bytes
// of a member), which equals the whole blob's size only for a single member.
#include "archive/compress.h"

#include <lzlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/checksum.h"
#include "archive/format.h"
#include "archive/support.h"

namespace {

constexpr int read_chunk = 65536;
constexpr uint64_t first_capacity = 4096;
constexpr uint64_t lzip_trailer_size = 20;

struct LevelParams {
  int dictionary_size;
  int match_len_limit;
};

constexpr LevelParams level_table[10] = {
    {65535, 16},    {1 << 20, 16},  {3 << 19, 20},  {1 << 21, 24},  {3 << 20, 32},
    {1 << 22, 32},  {1 << 23, 32},  {1 << 24, 32},  {3 << 23, 32},  {1 << 25, 32},
};

struct EncoderCloser {
  void operator()(LZ_Encoder* e) const { LZ_compress_close(e); }
};
struct DecoderCloser {
  void operator()(LZ_Decoder* d) const { LZ_decompress_close(d); }
};

// Frees the buffer's bytes on scope exit unless released.
struct BufferGuard {
  ByteBuffer* buffer;
  ~BufferGuard() {
    if (buffer) byte_buffer_free(buffer);
  }
};

// The capacity the growth rule gives for `needed` bytes, never more than cap
// (but at least `needed`, which the caller keeps within cap).
uint64_t grown_capacity(uint64_t capacity, uint64_t needed, uint64_t cap) {
  uint64_t c;
  if (capacity == 0) {
    c = first_capacity;
    if (needed > c) {
      c = 8192;
      while (c < needed && c <= UINT64_MAX / 2) c *= 2;
      if (c < needed) c = needed;
    }
  } else {
    c = capacity;
    while (c < needed && c <= UINT64_MAX / 2) c *= 2;
    if (c < needed) c = needed;
  }
  return c > cap ? cap : c;
}

void append_capped(ByteBuffer* b, const uint8_t* data, uint64_t length, uint64_t cap) {
  if (length == 0) return;
  if (length > UINT64_MAX - b->length) die_out_of_memory();
  const uint64_t needed = b->length + length;
  if (needed > b->capacity) {
    uint64_t capacity = grown_capacity(b->capacity, needed, cap < needed ? needed : cap);
    if (capacity > SIZE_MAX) die_out_of_memory();
    b->data = static_cast<uint8_t*>(must_realloc(b->data, static_cast<size_t>(capacity)));
    b->capacity = capacity;
  }
  std::memcpy(b->data + b->length, data, static_cast<size_t>(length));
  b->length = needed;
}

// Hands the buffer's bytes to the caller; an empty result is still a new
// (one-byte) allocation so that success always yields a buffer to free.
void hand_over(ByteBuffer* b, uint8_t** out, uint64_t* out_size) {
  *out = b->data ? b->data : static_cast<uint8_t*>(must_alloc(0));
  *out_size = b->length;
  *b = ByteBuffer{};
}

int clamp_int(uint64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

}  // namespace

int compress_dictionary_size(int level, uint64_t size_hint) {
  if (level < 0 || level > 9) return -1;
  const int table = level_table[level].dictionary_size;
  if (level == 0) return table;
  const uint64_t floor = static_cast<uint64_t>(LZ_min_dictionary_size());
  const uint64_t sized = std::max(floor, std::min<uint64_t>(static_cast<uint64_t>(table), size_hint));
  return static_cast<int>(sized);
}

int compress_match_len_limit(int level) {
  if (level < 0 || level > 9) return -1;
  return level_table[level].match_len_limit;
}

// lzlib's match finders (encoder_base.c, encoder.c, fast_encoder.c of
// lzlib 1.13): a buffer of dict_factor * dictionary bytes plus the bytes kept
// before and after the position, then one array of 32-bit entries for the
// hash heads (a power of two that grows with the dictionary, plus the 2- and
// 3-byte heads of the normal encoder) and the binary tree (two per
// dictionary position).  The buffer and the tree are touched only as far as
// the input reaches; the hash heads are touched all over.  The encoder's
// price tables, trials and range coder come to under 1 MiB.
uint64_t compress_encoder_memory(int level, uint64_t size_hint, uint64_t data_size) {
  if (level < 0 || level > 9) return 0;
  const uint64_t dictionary = static_cast<uint64_t>(compress_dictionary_size(level, size_hint));
  constexpr uint64_t max_num_trials = 1 << 12, max_match_len = 273;
  constexpr uint64_t tables = uint64_t{1} << 20;
  const bool fast = level == 0;
  const uint64_t before = fast ? 0 : max_num_trials + 1;
  const uint64_t after = fast ? max_match_len : max_num_trials + 2 * max_match_len + 1;
  const uint64_t buffer = std::max<uint64_t>(65536, (fast ? 16 : 2) * dictionary + before + after);
  int bits = 0;
  while ((uint64_t{1} << bits) < dictionary) ++bits;  // bits of dictionary - 1
  uint64_t heads = fast ? uint64_t{1} << 16 : uint64_t{1} << std::max(16, bits - 2);
  if (!fast && dictionary > (uint64_t{1} << 26)) heads >>= 1;
  if (!fast) heads += (uint64_t{1} << 16) + (uint64_t{1} << 10);
  const uint64_t reach = std::min(dictionary + 1, data_size + 1);
  const uint64_t tree = fast ? 0 : 2 * reach;
  return std::min(buffer, data_size + before + after) + 4 * (heads + tree) + tables;
}

void byte_buffer_init(ByteBuffer* b) { *b = ByteBuffer{}; }

void byte_buffer_free(ByteBuffer* b) {
  std::free(b->data);
  *b = ByteBuffer{};
}

void byte_buffer_append(ByteBuffer* b, const uint8_t* data, uint64_t length) {
  append_capped(b, data, length, UINT64_MAX);
}

int compress_blob(const uint8_t* data, uint64_t length, int level, uint8_t** out, uint64_t* out_size) {
  if (level < 0 || level > 9) return -1;
  std::unique_ptr<LZ_Encoder, EncoderCloser> encoder(
      LZ_compress_open(compress_dictionary_size(level, length), compress_match_len_limit(level),
                       0xFFFFFFFFFFFFFFFFull));
  if (!encoder || LZ_compress_errno(encoder.get()) != LZ_ok) return -1;
  LZ_Encoder* e = encoder.get();

  ByteBuffer output;
  byte_buffer_init(&output);
  BufferGuard guard{&output};
  uint8_t chunk[read_chunk];

  uint64_t pos = 0;
  while (pos < length) {
    const int write_size = LZ_compress_write_size(e);
    if (write_size <= 0) {
      const int got = LZ_compress_read(e, chunk, read_chunk);
      if (got <= 0) return -1;
      byte_buffer_append(&output, chunk, static_cast<uint64_t>(got));
      continue;
    }
    const int written = LZ_compress_write(e, data + pos, clamp_int(std::min<uint64_t>(write_size, length - pos)));
    if (written < 0) return -1;
    for (;;) {
      const int got = LZ_compress_read(e, chunk, read_chunk);
      if (got < 0) return -1;
      if (got == 0) break;
      byte_buffer_append(&output, chunk, static_cast<uint64_t>(got));
    }
    pos += static_cast<uint64_t>(written);
  }
  if (LZ_compress_finish(e) < 0) return -1;
  for (;;) {
    const int got = LZ_compress_read(e, chunk, read_chunk);
    if (got < 0) return -1;
    byte_buffer_append(&output, chunk, static_cast<uint64_t>(got));
    if (LZ_compress_finished(e) == 1) break;
    if (got == 0) return -1;
  }
  encoder.reset();
  hand_over(&output, out, out_size);
  guard.buffer = nullptr;
  return 0;
}

namespace {

// Runs the decompressor over one member and hands every piece of output, in
// order, to sink(bytes, count).  No read asks lzlib for more than one byte
// past the room left under the limit, so exceeding it is seen without
// decoding further.  0 with *total set, or -1 on any failure.
template <class Sink>
int decompress_into(const uint8_t* blob, uint64_t size, uint64_t limit, Sink&& sink,
                    uint64_t* total) {
  // A single member ends with a trailer whose last 8 bytes are its own size.
  if (size < lzip_trailer_size || get_le64(blob + size - 8) != size) return -1;

  std::unique_ptr<LZ_Decoder, DecoderCloser> decoder(LZ_decompress_open());
  if (!decoder || LZ_decompress_errno(decoder.get()) != LZ_ok) return -1;
  LZ_Decoder* d = decoder.get();

  uint64_t produced = 0;  // never above limit
  uint8_t chunk[read_chunk];

  // One read of at most 64 KiB; -1 on failure or when the limit is passed.
  auto read_some = [&]() -> int {
    const uint64_t room = limit - produced;
    const int want = room >= read_chunk ? read_chunk : static_cast<int>(room) + 1;
    const int got = LZ_decompress_read(d, chunk, want);
    if (got < 0) return -1;
    if (static_cast<uint64_t>(got) > room) return -1;
    if (got > 0) sink(chunk, static_cast<uint64_t>(got));
    produced += static_cast<uint64_t>(got);
    return got;
  };

  uint64_t pos = 0;
  while (pos < size) {
    const int write_size = LZ_decompress_write_size(d);
    if (write_size <= 0) {
      if (read_some() <= 0) return -1;
      continue;
    }
    const int written = LZ_decompress_write(d, blob + pos, clamp_int(std::min<uint64_t>(write_size, size - pos)));
    if (written < 0) return -1;
    for (;;) {
      const int got = read_some();
      if (got < 0) return -1;
      if (got == 0) break;
    }
    pos += static_cast<uint64_t>(written);
  }
  if (LZ_decompress_finish(d) < 0) return -1;
  for (;;) {
    const int got = read_some();
    if (got < 0) return -1;
    if (LZ_decompress_finished(d) == 1) break;
    if (got == 0) return -1;
  }
  if (LZ_decompress_errno(d) != LZ_ok) return -1;
  *total = produced;
  return 0;
}

}  // namespace

int decompress_blob_limited(const uint8_t* blob, uint64_t size, uint64_t limit, uint8_t** out,
                            uint64_t* out_size) {
  ByteBuffer output;
  byte_buffer_init(&output);
  BufferGuard guard{&output};
  uint64_t total = 0;
  auto append = [&](const uint8_t* bytes, uint64_t count) {
    append_capped(&output, bytes, count, limit);
  };
  if (decompress_into(blob, size, limit, append, &total) != 0) return -1;
  hand_over(&output, out, out_size);
  guard.buffer = nullptr;
  return 0;
}

int decompress_digest(const uint8_t* blob, uint64_t size, uint64_t limit, uint64_t* out_size,
                      uint8_t digest[32]) {
  Sha256Context ctx;
  sha256_init(&ctx);
  uint64_t total = 0;
  auto hash = [&](const uint8_t* bytes, uint64_t count) { sha256_update(&ctx, bytes, count); };
  if (decompress_into(blob, size, limit, hash, &total) != 0) return -1;
  sha256_final(&ctx, digest);
  *out_size = total;
  return 0;
}

int decompress_blob(const uint8_t* blob, uint64_t size, uint8_t** out, uint64_t* out_size) {
  return decompress_blob_limited(blob, size, DECOMPRESS_NO_LIMIT, out, out_size);
}
