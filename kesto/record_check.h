// The recovery record's part of -T: whether the archive has a record, whether
// it still describes the archive, and what its blocks' CRCs say.
#pragma once

// Prints the record's summary line (standard output) and, for a record that
// is damaged or stale, what to run (standard error).  Prints nothing for an
// archive without a record, for standard input and for a pipe.  Never
// changes -T's status; a failed read is told as such.  With
// rebuilt_in_memory (the readers rebuilt lost blocks from the record), the
// advice to rebuild within its reach says so in the same line.  1 when it
// advised kesto -R, else 0.
int report_record_for_test(const char* path, int threads, bool rebuilt_in_memory);
