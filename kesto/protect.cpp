// -P: the recovery record, added or renewed in place.  The archive is
// resolved, opened and locked as kesto_heal does, scanned, and its bytes up to
// the record (or the end marker) are copied into a temporary file beside it;
// the record is written after them from that copy, and the file is finished
// and renamed over the archive.  The record's mtime is the newest entry's, so
// renewing an unchanged archive gives the same bytes.  -r 0 removes a record.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/recovery.h"
#include "archive/scan.h"
#include "archive/support.h"
#include "common/display.h"
#include "common/frame.h"
#include "common/lock.h"
#include "common/owners.h"
#include "kesto/modes.h"
#include "kesto/record_io.h"

int protect_archive(const KestoOptions* opts) {
  const std::string shown_text = display_path(opts->archive_path);
  const char* shown = shown_text.c_str();
  Text resolved;
  File archive;
  if (open_archive_in_place(opts->archive_path, "protecting", &resolved, &archive) != 0) return 2;

  int version = 0;
  uint32_t archive_info = 0;
  int64_t archive_length = 0, end_marker = 0;
  ArchiveIndex index{};
  if (scan_archive(resolved.get(), &version, &archive_info, &archive_length, &index, &end_marker) != 0) {
    print_err("%s: %s: only a sound archive can be protected; kesto -R rebuilds one that has a "
              "record\n",
              program_name, shown);
    return 3;
  }
  free_archive_index(&index);
  std::vector<uint64_t> offsets;
  int64_t record_at = -1, mtime = 0;
  if (recovery_walk_chain(fileno(archive.get()), static_cast<uint64_t>(archive_length), &offsets,
                          &record_at, &mtime) < 0) {
    print_err("%s: cannot read %s: %s\n", program_name, shown, std::strerror(errno));
    return 2;
  }
  const bool had_record = record_at >= 0;
  const uint64_t covered = static_cast<uint64_t>(had_record ? record_at : end_marker);
  if (!had_record && opts->record_percent == 0) return 0;  // nothing to add, nothing to remove

  char* temp_raw = nullptr;
  File temp(open_temp_beside(resolved.get(), &temp_raw));
  if (temp == nullptr) {
    print_err("%s: cannot create temp file for %s: %s\n", program_name, shown,
              std::strerror(errno));
    return 2;
  }
  const Text temp_path(temp_raw);
  const int status = write_record_copy(fileno(archive.get()), temp.get(), covered, offsets,
                                       opts->record_percent, mtime, opts->threads, shown);
  if (status != 0) {
    temp.reset();
    std::remove(temp_path.get());
    return status;
  }
  if (finish_archive_temp(temp.release(), temp_path.get(), resolved.get()) != 0) return 2;
  if (!still_at_path(fileno(archive.get()), resolved.get())) {
    std::remove(temp_path.get());
    report_locked(resolved.get(), "protecting");
    return 2;
  }
  return commit_rename(temp_path.get(), resolved.get(), "replace", true) != 0 ? 2 : 0;
}
