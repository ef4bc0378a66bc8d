// Reading archive bytes from media that fail: a read of an attached file
// that fails with a media error is read again block by block (4 KiB blocks
// aligned to the start of the file), so that only the blocks that cannot be
// read are lost.  They read as zeros, which every later check (the CRCs of
// headers and blobs, the BCH layer, the SHA-256, the record's block CRCs)
// sees as damage, and each is reported once, in file order:
//   "<program>: ARCHIVE: unreadable bytes FROM..TO (REASON); read as zeros"
// with FROM the first unreadable byte and TO the first byte after them.
//
// Media errors are EIO, ENODATA, EBADMSG and EREMOTEIO: a sector, not the
// device, is gone.  Any other failure (the device vanished, ENXIO, ENOMEDIUM, ...)
// fails the read as before.  A block that failed once is never read again
// in the run; a run of failures is skipped ahead of, and the reading around
// stops after a budget of failed reads or of time spent in them (the bounds
// are in docs/engine.md).
//
// The state is kept per file (device and inode) for the life of the
// process, so every descriptor of one archive shares what was found.  Safe
// from any thread; a healthy read costs one pread and a load.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

// Block size of the isolation and of the reports.
constexpr uint64_t MEDIA_BLOCK = 4096;

// When unreadable ranges are told: in file order, up to where the reader has
// come (media_report_through), or as soon as they are found.
enum MediaReport { MEDIA_REPORT_ORDERED = 0, MEDIA_REPORT_AT_ONCE = 1 };

// Puts fd (a regular file) on the layer; `display` names it in the reports
// (copied).  Attaching another descriptor of the same file shares its state.
// 0; -1 with errno when fd cannot be queried or is no regular file.
int media_attach(int fd, const char* display, int report);
// Takes fd off the layer (before it is closed), after reporting whatever is
// still unreported.  Harmless for a descriptor that is not attached.
void media_detach(int fd);

// Where the report lines go: the text after "<program>: ", one line without
// its newline.  Null restores the default, print_err.
void media_set_reporter(void (*report)(const char* line));

// pread(2) through the layer.  A descriptor that is not attached reads as
// pread does.  On an attached one the unreadable blocks in the range read as
// zeros and count as read; -1 with errno only for an error that is not a
// media error (or an EINTR, to be retried).  Short only at the end of the file.
ssize_t media_pread(int fd, void* buffer, size_t size, uint64_t offset);

// A read-only stdio stream over fd through the layer, starting at offset 0;
// fclose does not close fd.  Null with errno when it cannot be made.
FILE* media_stream(int fd);

// Reports, in file order, the unreadable ranges found so far that end
// before `upto` and have not been reported (all of them for INT64_MAX).  A
// range that reaches `upto` may still grow and waits for a later call.
void media_report_through(int fd, int64_t upto);

// The unreadable ranges of fd's file found so far: [from, to), ascending,
// adjacent blocks merged.  Empty for a descriptor that is not attached.
std::vector<std::pair<uint64_t, uint64_t>> media_unreadable(int fd);

// Whether errno value `error` is a media error of a sector (see above).
bool media_error(int error);
