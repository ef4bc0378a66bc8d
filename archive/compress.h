// Compression adapter: one lzip member per compressed blob, made and read
// through lzlib's streaming interface, memory to memory.
#pragma once
#include <cstdint>

struct ByteBuffer {
  uint8_t* data;      // owned; null while empty
  uint64_t length;
  uint64_t capacity;
};

void byte_buffer_init(ByteBuffer* b);
void byte_buffer_free(ByteBuffer* b);
// Appends; growth failure ends the process (out of memory).
void byte_buffer_append(ByteBuffer* b, const uint8_t* data, uint64_t length);

constexpr uint64_t DECOMPRESS_NO_LIMIT = UINT64_MAX;

// The dictionary of a member made at level 1..9 for an input of about
// size_hint bytes: max(LZ_min_dictionary_size, min(level's dictionary, hint)),
// as the lzip program sizes it, so small inputs cost what their data costs.
// Level 0 keeps its fast-encoder value whatever the hint.  -1 outside 0..9.
int compress_dictionary_size(int level, uint64_t size_hint);
// The match length limit of level 0..9; -1 outside.
int compress_match_len_limit(int level);
// Memory that lzlib's encoder at level 0..9 touches for an input of
// data_size bytes, its dictionary sized to size_hint: the match finder's
// buffer, hash table and tree as lzlib 1.13 sizes them, plus the encoder's
// own tables.  At level 6 and 16 MiB this is 89 MiB (measured: 88.7 MiB
// allocated, 89.7 MiB of RSS).  0 outside 0..9.
uint64_t compress_encoder_memory(int level, uint64_t size_hint, uint64_t data_size);

// 0 with one lzip member made at level 0..9 in a new buffer (*out, free()),
// its dictionary sized to `length`; -1 on any lzlib failure (nothing
// allocated).
int compress_blob(const uint8_t* data, uint64_t length, int level, uint8_t** out, uint64_t* out_size);

// 0 with the decompressed bytes in a new buffer; -1 on any failure, including
// trailing bytes after the member (nothing allocated, outs unchanged).  The
// output size is not limited.
int decompress_blob(const uint8_t* blob, uint64_t size, uint8_t** out, uint64_t* out_size);

// As decompress_blob, but fails as soon as the output would exceed `limit`
// bytes, never allocating beyond it.  DECOMPRESS_NO_LIMIT means none.
int decompress_blob_limited(const uint8_t* blob, uint64_t size, uint64_t limit, uint8_t** out,
                            uint64_t* out_size);

// As decompress_blob_limited, but the output is not kept: it is fed to
// SHA-256 as it comes, so memory stays constant whatever the member holds.
// 0 with the decompressed size and its digest; -1 on any failure.
int decompress_digest(const uint8_t* blob, uint64_t size, uint64_t limit, uint64_t* out_size,
                      uint8_t digest[32]);
