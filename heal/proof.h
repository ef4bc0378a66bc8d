// The proof of a stripped blob, fed piece by piece: it decompresses (when the
// entry is compressed) to exactly data_size bytes whose SHA-256 equals the
// header's digest.  The verdict is that of the whole-blob check
// (decompress_digest with the limit data_size, or the SHA-256 of the blob),
// whatever the pieces; memory stays that of one lzlib decoder.
#pragma once
#include <cstdint>
#include <memory>

#include "archive/format.h"

struct BlobProofState;

class BlobProof {
 public:
  // A proof of the blob that the header describes (compression level,
  // data_size, blob_size, sha256).
  explicit BlobProof(const EntryInfo& info);
  ~BlobProof();
  BlobProof(const BlobProof&) = delete;
  BlobProof& operator=(const BlobProof&) = delete;

  // The next bytes of the blob, in order.  Once the blob is known not to
  // verify, further bytes are ignored.
  void feed(const uint8_t* bytes, uint64_t size);
  // Whether the blob fed so far, taken as the whole blob, verifies.  Call once.
  bool finish();

 private:
  std::unique_ptr<BlobProofState> state_;
};

// The whole-blob form of the same verdict, over a blob in memory.
bool blob_verifies(const EntryInfo& info, const uint8_t* blob);
