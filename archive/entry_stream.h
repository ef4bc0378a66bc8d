// The streaming entry codec: an entry's data becomes its stored bytes, and
// stored bytes become data again, piece by piece in bounded memory.  Pieces
// may have any size.  The encoder gives byte for byte what encode_entry gives
// for the same data, level, protection and size hint; the decoder accepts
// exactly what decode_entry accepts without its candidate repairs.
//
// Encoding: the data is SHA-256'd as it comes and, at levels 1..9, fed to one
// lzip member whose dictionary is sized to the hint:
//   max(LZ_min_dictionary_size, min(the level's dictionary, hint)).
// The blob (the member, or the data at level 0) is CRC-16'd and, with a BCH
// layer, cut into codewords.  Without a pinned polynomial the encoder holds
// up to one codeword of the largest code of the requested t: a blob that ends
// within it gets the smallest code holding it in one codeword; a longer one
// gets the largest code, whose codewords stream out as they fill.  Data of
// fewer than ENTRY_STREAM_MIN_COMPRESSIBLE bytes is never compressed (no
// member can be shorter), so empty and tiny entries never open a compressor.
//
// Decoding: codewords are stripped one by one, the blob is CRC-16'd and
// decompressed as it comes, the data is SHA-256'd and counted.  Data handed
// to the sink before entry_decoder_finish is not yet proven.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "archive/entry_codec.h"
#include "archive/format.h"
#include "bch/registry.h"

// Receives output in order; returns 0, or a positive value (an errno, say)
// that stops the codec and is returned by the call that fed the sink.
using EntryStreamSink = std::function<int(const uint8_t* bytes, size_t size)>;

// Below this many bytes of data no lzip member is shorter than the data.
constexpr uint64_t ENTRY_STREAM_MIN_COMPRESSIBLE = 32;

// Results of the encoder's calls besides 0 and sink values.
constexpr int ENTRY_STREAM_FAILED = -1;      // bad level, lzlib or BCH failure
constexpr int ENTRY_STREAM_NOT_SHORTER = -2; // finish: the member was not shorter than the data

// What the entry header needs, known at entry_encoder_finish.
struct EntryEncodeResult {
  uint64_t data_size;
  uint64_t blob_size;
  uint64_t stored_size;
  uint8_t sha256[32];
  uint16_t crc16;        // of the blob
  const BchPoly* poly;   // null: no BCH layer
  uint16_t poly_id;      // poly->id, or 0
  int ecc_flag;          // 1 with a BCH layer
  int effective_level;   // the level used: 0 when the data is stored as is
};

struct EntryEncoder;

// An encoder at level 0..9 with the protection of encode_entry, the member's
// dictionary sized to size_hint (the data's expected size; any value is
// valid, only the member bytes depend on it).  Null for a level outside 0..9
// or a t without a code.
EntryEncoder* entry_encoder_open(int level, EccRequest ecc, uint64_t size_hint, EntryStreamSink sink);
// Feeds data.  0; ENTRY_STREAM_FAILED; or the sink's value.  After a nonzero
// result the encoder only accepts entry_encoder_close.
int entry_encoder_write(EntryEncoder* encoder, const uint8_t* data, size_t size);
// Ends the data and flushes the last stored bytes.  0 with *result;
// ENTRY_STREAM_NOT_SHORTER when level was not 0 and the member came out no
// shorter than the data (the caller discards what the sink got and feeds the
// same data to a new level-0 encoder); ENTRY_STREAM_FAILED; or the sink's value.
int entry_encoder_finish(EntryEncoder* encoder, EntryEncodeResult* result);
void entry_encoder_close(EntryEncoder* encoder);
// Memory an encoder opened with these values holds at most while fed
// data_size bytes: lzlib's encoder (compress_encoder_memory) and the
// runs of codewords it gathers, not the stored bytes it hands out.
uint64_t entry_encoder_memory(int level, EccRequest ecc, uint64_t size_hint, uint64_t data_size);
// An upper bound on the stored bytes of data_size bytes of data at any
// level under this protection (a member that came out longer than its data
// included, as it may before finish says so).
uint64_t entry_stored_bound(EccRequest ecc, uint64_t data_size);

// Outcome of decoding one entry; anything but ENTRY_DECODE_INTACT is damage.
enum EntryDecodeOutcome {
  ENTRY_DECODE_INTACT = 0,
  ENTRY_DECODE_LAYOUT = 1,         // sizes that no encoding yields, unknown polynomial, level > 9,
                                   // or stored bytes other than stored_size
  ENTRY_DECODE_UNCORRECTABLE = 2,  // a codeword beyond its t
  ENTRY_DECODE_CRC16 = 3,          // the blob's CRC-16 differs from the header's
  ENTRY_DECODE_MEMBER = 4,         // the blob is not one valid lzip member
  ENTRY_DECODE_SIZE = 5,           // the data does not have exactly data_size bytes
  ENTRY_DECODE_SHA256 = 6,         // the data's SHA-256 differs from the header's
};

struct EntryDecodeResult {
  int outcome;          // EntryDecodeOutcome
  int32_t corrected;    // bits corrected by the BCH layer
  uint16_t crc16;       // computed over the blob (meaningful once the layer is stripped)
  uint64_t data_bytes;  // data handed to the sink
};

struct EntryDecoder;

// A decoder for the entry the header describes (flags, data_size,
// stored_size, blob_size, sha256, crc16; the name is not used).  Never null;
// an impossible header makes finish report ENTRY_DECODE_LAYOUT.
EntryDecoder* entry_decoder_open(const EntryInfo* info, EntryStreamSink sink);
// Feeds stored bytes.  0 while the entry may still be intact; 1 once damage
// is known (further input is ignored; finish tells which); or the sink's
// value.  Prints nothing.
int entry_decoder_write(EntryDecoder* decoder, const uint8_t* stored, size_t size);
// Ends the stored bytes.  0 with *result filled (its outcome says whether the
// entry is intact), or the sink's value.
int entry_decoder_finish(EntryDecoder* decoder, EntryDecodeResult* result);

// A decoder that leaves the SHA-256 of the data to its caller, who hashes
// what the sink gets (on another thread, say, beside the decompression).
// Its entry_decoder_finish never reports an intact entry; the caller ends it
// with entry_decoder_finish_digest and the digest of the data it was given.
EntryDecoder* entry_decoder_open_unhashed(const EntryInfo* info, EntryStreamSink sink);
// The caller's SHA-256 of all the data its sink got, asked for once the last
// data has gone to the sink.
using EntryDataDigest = std::function<void(uint8_t digest[32])>;
// entry_decoder_finish with the caller's digest in place of the decoder's
// own (`digest` is called only when nothing else is wrong):
// ENTRY_DECODE_SHA256 when it differs from the header's.  0 with *result
// filled, or the sink's value.
int entry_decoder_finish_digest(EntryDecoder* decoder, const EntryDataDigest& digest, EntryDecodeResult* result);
void entry_decoder_close(EntryDecoder* decoder);

// RAII owners.
struct EntryEncoderCloser {
  void operator()(EntryEncoder* e) const { entry_encoder_close(e); }
};
struct EntryDecoderCloser {
  void operator()(EntryDecoder* d) const { entry_decoder_close(d); }
};
using EntryEncoderOwner = std::unique_ptr<EntryEncoder, EntryEncoderCloser>;
using EntryDecoderOwner = std::unique_ptr<EntryDecoder, EntryDecoderCloser>;
