// The plain decode of one whole entry of a mounted archive into memory, as a
// cold read needs it: the SHA-256 of the data is computed on a second thread
// while the blob is still being decompressed, so that a block's proof costs
// little more than its decompression.  (The stored bytes are not asked of
// the disk ahead: on a failing disk that would try each bad sector twice.)
#pragma once
#include "mount/cache.h"
#include "mount/tree.h"

// Entries of at least this many data bytes are hashed on a second thread.
constexpr uint64_t MOUNT_HASH_BESIDE_BYTES = uint64_t{1} << 20;

// Decodes entry e of the archive open on fd into *out (its data_size bytes)
// and proves it: every codeword strips, the CRC-16, the member, the size and
// the SHA-256 match the header.  True when proven; false (out empty) when
// not, or when the stored bytes cannot be read.
bool mount_decode_entry(int fd, const MountEntry& e, MountBytes* out);
