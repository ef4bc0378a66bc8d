// -P: the recovery record, added or renewed in place.  The archive is
// resolved, opened and locked as kesto_heal does, scanned, and its bytes up to
// the record (or the end marker) are copied into a temporary file beside it;
// the record is written after them from that copy, and the file is finished
// and renamed over the archive.  The record's mtime is the newest entry's, so
// renewing an unchanged archive gives the same bytes.  -r 0 removes a record.
//
// A record is never renewed (or removed) over damage that it shows: the old
// record's blocks are checked first, and the blocks it can rebuild are
// rebuilt in the copy, which must then scan and verify, before the new
// record is written; when some are beyond its reach, nothing is changed and
// the status is 3.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/media.h"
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
  // Read through the media layer, so that unreadable blocks are named and
  // never copied as zeros under a new record.
  const int in_fd = fileno(archive.get());
  media_attach(in_fd, shown, MEDIA_REPORT_ORDERED);
  struct Detach {
    int fd;
    ~Detach() { media_detach(fd); }
  } detach{in_fd};

  int version = 0;
  uint32_t archive_info = 0;
  int64_t archive_length = 0, end_marker = 0;
  ArchiveIndex index{};
  File scanned(media_stream(in_fd));
  if (scanned == nullptr) die_out_of_memory();
  const int scan = scan_archive_stream(scanned.get(), resolved.get(), &version, &archive_info,
                                       &archive_length, &index, &end_marker);
  scanned.reset();
  media_report_through(in_fd, INT64_MAX);
  if (scan != 0) {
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
  const int fd = fileno(archive.get());

  // A record that still describes the archive (the last entry, or one that
  // later entries follow) tells which of its bytes are damaged.
  RecoveryRecord old{};
  RecoveryDamage damage;
  const int loaded = load_record_of_chain(fd, static_cast<uint64_t>(archive_length), offsets, record_at,
                                          opts->threads, &old, &damage);
  if (loaded < 0) {
    print_err("%s: cannot read %s: %s\n", program_name, shown, std::strerror(errno));
    return 2;
  }
  const uint64_t damaged = loaded == 1 ? damaged_data_blocks(&old, &damage) : 0;
  if (damaged != 0 && damage.unrepairable_stripes != 0 && opts->record_percent != 0) {
    print_err("%s: %s: the recovery record shows %llu damaged block(s), some beyond its reach; a new "
              "record would make the damage permanent, so it is not renewed\n",
              program_name, shown, static_cast<unsigned long long>(damaged));
    print_err("%s: %s: run kesto -R %s to rebuild what it can and kesto_heal %s to correct bit "
              "errors; kesto -x %s salvages what is readable\n",
              program_name, shown, shown, shown, shown);
    return 3;
  }
  if (damaged == 0 && !had_record && opts->record_percent == 0) return 0;  // nothing to add or remove

  // A fatal signal or exit() before the rename removes the temporary file.
  char* temp_raw = nullptr;
  File temp(open_guarded_temp_beside(resolved.get(), &temp_raw));
  if (temp == nullptr) {
    print_err("%s: cannot create temp file for %s: %s\n", program_name, shown,
              std::strerror(errno));
    return 2;
  }
  const Text temp_path(temp_raw);
  struct Release {
    ~Release() { frame_release_temp(); }
  } release;
  // The damaged blocks are rebuilt into the copy first; the bytes after the
  // old record (entries that follow it) are then copied as they are.
  uint64_t copied_from = 0;
  RecoveryRepair repaired;
  if (damaged != 0) {
    if (recovery_repair(fd, static_cast<uint64_t>(archive_length), &old, &damage, fileno(temp.get()),
                        opts->threads, &repaired) != 0) {
      print_err("%s: cannot write %s: %s\n", program_name, shown, std::strerror(errno));
      temp.reset();
      std::remove(temp_path.get());
      return 2;
    }
    copied_from = std::min<uint64_t>(covered, old.end_offset);
  }
  const int status = write_record_copy(fd, temp.get(), copied_from, covered, offsets,
                                       opts->record_percent, mtime, opts->threads, shown);
  if (status != 0) {
    temp.reset();
    std::remove(temp_path.get());
    return status;
  }
  // Unreadable bytes that the old record did not rebuild would be copied as
  // zeros under the new record, which would then call them sound.
  media_report_through(in_fd, INT64_MAX);
  const auto unreadable = media_unreadable(in_fd);
  if (std::any_of(unreadable.begin(), unreadable.end(),
                  [&](const auto& r) { return r.second > copied_from && r.first < covered; })) {
    temp.reset();
    std::remove(temp_path.get());
    print_err("%s: %s: a new record would take the unreadable bytes as they read (zeros); not "
              "protected; kesto -R %s -o OUT rebuilds them into another file\n",
              program_name, shown, shown);
    return 3;
  }
  if (finish_archive_temp(temp.release(), temp_path.get(), resolved.get()) != 0) return 2;
  if (damaged != 0 && !rebuilt_copy_sound(temp_path.get(), &old, &damage, &repaired, opts->threads)) {
    std::remove(temp_path.get());
    print_err("%s: %s: the blocks rebuilt from the recovery record do not verify; the archive is left "
              "as it was\n",
              program_name, shown);
    return 3;
  }
  if (!still_at_path(fileno(archive.get()), resolved.get())) {
    std::remove(temp_path.get());
    report_locked(resolved.get(), "protecting");
    return 2;
  }
  if (commit_rename(temp_path.get(), resolved.get(), "replace", true) != 0) return 2;
  if (damaged != 0)
    print_out("%s: %s: the old recovery record showed %llu damaged block(s); %llu rebuilt before it "
              "was %s\n",
              program_name, shown, static_cast<unsigned long long>(damaged),
              static_cast<unsigned long long>(repaired.rebuilt_blocks),
              opts->record_percent != 0 ? "renewed" : "removed");
  return 0;
}
