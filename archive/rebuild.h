// Reading an archive's bytes as its recovery record proves them, rebuilt in
// memory where they are lost: for media that cannot be written, or should not
// be, the readers get the original bytes back without touching the file.
//
// Every 4 KiB block read is checked against the record's CRC.  A block with
// one flipped bit is corrected; any other damaged block (zeroed, flipped
// beyond that, unreadable) is rebuilt from its stripe, which reads only that
// stripe's blocks (at most 255 of them, 1 MiB), never the whole archive.
// Rebuilt blocks are kept in a bounded cache, so the entries that share a
// stripe, and a block that cannot be read, cost one rebuild.
#pragma once
#include <cstdint>
#include <memory>

struct RebuildReader;  // a loaded record over an open archive; safe to share between threads

struct RebuildReaderDeleter {
  void operator()(RebuildReader* reader) const;
};
using RebuildReaderOwner = std::unique_ptr<RebuildReader, RebuildReaderDeleter>;

// Loads the record of the archive open on fd (a regular file of file_size
// bytes; the descriptor stays the caller's and must outlive the reader).  1
// with *reader set; 0 when there is no record that describes these bytes (none,
// or one that has moved since it was made); -1 when reading failed (errno set).
int rebuild_open(int fd, uint64_t file_size, RebuildReaderOwner* reader);

// The bytes [offset, offset + length) of the archive as the record proves
// them, into buffer.  *rebuilt (may be null) is set to the number of blocks in
// the range that were damaged and came back (a single bit corrected, or
// rebuilt from their stripe).  Returns 0 when every byte is proven (intact or
// rebuilt); 1 when some block of the range cannot be rebuilt, or lies outside
// the covered bytes and cannot be read (its bytes are left as read, zero
// where unreadable); -1 on a failure that is not the medium's (errno set).
// Any thread, any order.
int rebuild_read(RebuildReader* reader, uint8_t* buffer, uint64_t length, uint64_t offset,
                 uint64_t* rebuilt);

// As rebuild_read, for bytes already read into buffer from [offset, offset +
// length): they are checked and mended in place, and only the blocks at the
// edges that the range holds in part are read from the file.
int rebuild_verify(RebuildReader* reader, uint8_t* buffer, uint64_t length, uint64_t offset,
                   uint64_t* rebuilt);

// The end of the bytes the record covers (the record entry's header offset).
uint64_t rebuild_covered_size(const RebuildReader* reader);

// The reader of the archive open on fd, for a process that reads one archive
// through one descriptor from many threads (the mount daemon): loaded at the
// first call, kept until rebuild_forget(fd).  Null when the file has no
// record that describes it, or it cannot be read.  Any thread.
RebuildReader* rebuild_shared(int fd);
// Drops fd's shared reader (before fd is closed).
void rebuild_forget(int fd);
