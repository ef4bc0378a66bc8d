// -R: damaged blocks rebuilt from the recovery record, in place.  The record
// is found from the end of the file (the chain of headers may be broken), every
// block is checked against its CRC, and the archive is written into a
// temporary file beside it with each block the record can rebuild rebuilt and
// every other byte as it was; the file is finished and renamed over the
// archive under the same lock as kesto_heal.  What is still damaged is named
// by byte range, with what to run next; the status is then 3.
//
// -R -o OUT writes the repaired archive to OUT instead, through the same
// temporary-file-and-rename frame beside OUT, so that OUT is at every moment
// absent (or as it was) or complete.  The source is opened for reading only
// and under a shared lock, so it may lie on a read-only file system or be
// served by a mount; its unreadable blocks are read around by the media
// layer and rebuilt like any other damaged block.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/media.h"
#include "archive/recovery.h"
#include "archive/support.h"
#include "common/display.h"
#include "common/frame.h"
#include "common/lock.h"
#include "common/owners.h"
#include "kesto/modes.h"
#include "kesto/record_io.h"

namespace {

// -o: the source opened for reading only, under a shared lock (a mount may
// serve it; a heal cannot replace it meanwhile), and never the output
// itself.  0; 2 after the message.
int open_source_for_copy(const char* path, const char* output, Text* resolved, File* archive) {
  if (const int status = open_resolved_for_reading(path, false, resolved, archive)) return status;
  const int fd = fileno(archive->get());
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    report_locked(resolved->get(), "repairing");
    return 2;
  }
  struct stat in, out;
  if (fstat(fd, &in) == 0 && stat(output, &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    print_err("%s: %s: -o names the archive itself; kesto -R %s repairs it in place\n", program_name,
              display_path(path).c_str(), display_path(path).c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int repair_archive(const KestoOptions* opts) {
  const std::string shown_text = display_path(opts->archive_path);
  const char* shown = shown_text.c_str();
  const bool copy = opts->output != nullptr;
  Text resolved;
  File archive;
  if (copy ? open_source_for_copy(opts->archive_path, opts->output, &resolved, &archive) != 0
           : open_archive_in_place(opts->archive_path, "repairing", &resolved, &archive) != 0)
    return 2;
  const int fd = fileno(archive.get());
  struct stat st;
  if (fstat(fd, &st) != 0) {
    print_err("%s: cannot stat %s: %s\n", program_name, shown, std::strerror(errno));
    return 2;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Unreadable blocks read as zeros: the record check finds them damaged.
  media_attach(fd, shown, MEDIA_REPORT_ORDERED);
  struct Detach {
    int fd;
    ~Detach() { media_detach(fd); }
  } detach{fd};
  // Where the repaired archive goes, and how it is named in the messages.
  const char* target = copy ? opts->output : resolved.get();
  const std::string target_shown_text = copy ? display_path(opts->output) : shown_text;
  const char* target_shown = target_shown_text.c_str();

  RecoveryRecord rec;
  const int found = recovery_load(fd, size, &rec);
  if (found < 0) {
    print_err("%s: cannot read %s: %s\n", program_name, shown, std::strerror(errno));
    return 2;
  }
  if (found == 0) {
    print_err("%s: %s: no recovery record found; nothing can be rebuilt (kesto -x salvages what is "
              "readable)\n",
              program_name, shown);
    return 3;
  }
  if (rec.displacement != 0) {
    print_err("%s: %s: the recovery record is stale (the archive was changed after it was made); "
              "nothing can be rebuilt from it\n",
              program_name, shown);
    return 3;
  }
  // Bytes past the record's end marker are entries (or anything else) that
  // the record does not cover: a copy up to the record would drop them.
  if (size > rec.end_offset + 2) {
    print_err("%s: %s: %llu bytes follow the recovery record, which does not cover them (it is not "
              "the last entry); repairing would drop them, so nothing is changed\n",
              program_name, shown, static_cast<unsigned long long>(size - rec.end_offset - 2));
    print_err("%s: %s: kesto -P %s renews the record over the whole archive\n", program_name, shown,
              shown);
    return 2;
  }
  RecoveryDamage damage;
  const int checked = recovery_check(fd, size, &rec, opts->threads, &damage);
  const int check_error = errno;
  media_report_through(fd, INT64_MAX);
  if (checked != 0) {
    print_err("%s: cannot read %s: %s\n", program_name, shown, std::strerror(check_error));
    return 2;
  }
  // An offset list that differs from the chain of a sound archive is
  // damage too: the renewed record carries the chain's.
  std::vector<uint64_t> chain_offsets;
  int64_t record_at = -1, newest = 0;
  if (recovery_walk_chain(fd, size, &chain_offsets, &record_at, &newest) < 0) {
    print_err("%s: cannot read %s: %s\n", program_name, shown, std::strerror(errno));
    return 2;
  }
  const bool list_wrong = record_at == static_cast<int64_t>(rec.geo.covered_size) &&
                          (chain_offsets != rec.entry_offsets || newest != rec.mtime);
  const bool undamaged =
      damage.bad_blocks.empty() && !damage.header_damaged && rec.copies_whole == 3 && !list_wrong;
  if (undamaged && !copy) {
    print_out("%s: %s: no damage found; nothing to repair\n", program_name, shown);
    return 0;
  }

  // A fatal signal or exit() before the rename removes the temporary file.
  char* temp_raw = nullptr;
  File temp(open_guarded_temp_beside(target, &temp_raw));
  if (temp == nullptr) {
    print_err("%s: cannot create temp file for %s: %s\n", program_name, target_shown, std::strerror(errno));
    return 2;
  }
  const Text temp_path(temp_raw);
  struct Release {
    ~Release() { frame_release_temp(); }
  } release;
  RecoveryRepair result;
  if (recovery_repair(fd, size, &rec, &damage, fileno(temp.get()), opts->threads, &result) != 0 ||
      fseeko(temp.get(), 0, SEEK_END) != 0) {
    print_err("%s: cannot write %s: %s\n", program_name, target_shown, std::strerror(errno));
    temp.reset();
    std::remove(temp_path.get());
    return 2;
  }
  if (finish_archive_temp(temp.release(), temp_path.get(), target) != 0) return 2;
  // A record whose geometry lies rebuilds bytes it never covered: the copy
  // must scan, and every entry it rebuilt must verify, before it replaces
  // the archive (or is given the output's name).
  if (!rebuilt_copy_sound(temp_path.get(), &rec, &damage, &result, opts->threads)) {
    std::remove(temp_path.get());
    print_err("%s: %s: the archive rebuilt from the recovery record does not verify (the record does "
              "not match the archive); %s\n",
              program_name, shown, copy ? "nothing is written" : "the archive is left as it was");
    print_err("%s: %s: kesto -x %s salvages what is readable\n", program_name, shown, shown);
    return 3;
  }
  if (!copy && !still_at_path(fd, resolved.get())) {
    std::remove(temp_path.get());
    report_locked(resolved.get(), "repairing");
    return 2;
  }
  if (commit_rename(temp_path.get(), target, copy ? "write" : "replace", !copy) != 0) return 2;

  if (copy && undamaged)
    print_out("%s: %s: no damage found; copied to %s\n", program_name, shown, target_shown);
  else if (copy)
    print_out("%s: %s: %llu damaged block(s) found, %llu rebuilt; written to %s\n", program_name, shown,
              static_cast<unsigned long long>(damage.bad_blocks.size()),
              static_cast<unsigned long long>(result.rebuilt_blocks), target_shown);
  else
    print_out("%s: %s: %llu damaged block(s) found, %llu rebuilt\n", program_name, shown,
              static_cast<unsigned long long>(damage.bad_blocks.size()),
              static_cast<unsigned long long>(result.rebuilt_blocks));
  if (result.still_bad.empty()) return 0;
  std::fflush(stdout);
  for (const auto& range : result.still_bad)
    print_err("%s: %s: bytes %llu..%llu are still damaged; the record cannot rebuild them\n",
              program_name, target_shown, static_cast<unsigned long long>(range.first),
              static_cast<unsigned long long>(range.second - 1));
  print_err("%s: %s: run kesto_heal %s to correct bit errors within the code's reach, then "
            "kesto -x %s to salvage what is readable\n",
            program_name, target_shown, target_shown, target_shown);
  return 3;
}
