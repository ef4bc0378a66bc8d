// Entries larger than the cache.  At the first open a verification pass
// decodes the whole entry: every codeword of its BCH layer is decoded (bit
// errors within reach corrected), the blob is decompressed, and the data's
// length and SHA-256 must match its header.  The pass keeps the SHA-256 of
// every MOUNT_CHUNK bytes of the proven data.  Reads then decode the entry
// again on demand, one chunk at a time, and hand out a chunk's bytes only
// once its digest equals the one the pass recorded; so every byte served is
// a byte the pass proved.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "mount/cache.h"
#include "mount/tree.h"

constexpr uint64_t MOUNT_CHUNK = 1u << 20;

struct MountProof {
  std::vector<std::array<uint8_t, 32>> chunks;  // digest of each chunk of the data
  bool rebuilt = false;  // the stored bytes are read through the recovery record, which
                         // rebuilds their lost blocks in memory (archive/rebuild.h)
};

struct StreamDecoder;  // an entry's stored bytes in, data out, piece by piece

// A reader's position in a streamed entry: its decoder and the last chunk it
// proved.  One per open file; not shared between threads.
struct MountCursor {
  std::unique_ptr<StreamDecoder, void (*)(StreamDecoder*)> decoder{nullptr, nullptr};
  uint64_t next_chunk = 0;  // the chunk the decoder produces next
  int64_t chunk = -1;       // the chunk held in `data`, proven; -1 for none
  MountBytes data;
  MountBytes ahead;         // decoded bytes from the start of next_chunk on
};

// Decodes every stored byte of `entry` from the archive `fd` and checks it
// as described above; when that fails, once more with the stored bytes read
// through the archive's recovery record (then proof->rebuilt is set, so that
// reads take them the same way).  0 with *proof filled; -1 when the entry
// cannot be recovered that way.
int stream_prove(int fd, const MountEntry& entry, MountProof* proof);

// Copies up to `size` bytes of the data at `offset` to buf, decoding from the
// cursor forward (from the start, or from the chunk's codeword for an entry
// stored uncompressed, when the offset lies behind it).  The count copied (0
// at or past the end), or -1 when the data no longer matches the proof or
// cannot be decoded.
int64_t stream_read(int fd, const MountEntry& entry, const MountProof& proof, MountCursor* cursor,
                    uint8_t* buf, uint64_t size, uint64_t offset);
