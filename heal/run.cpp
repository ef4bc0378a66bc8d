// The run frame of kesto_heal.  The archive is resolved, opened and locked
// (an exclusive, non-blocking flock through the stream that the pass reads),
// scanned, and healed into a temporary file beside the target; the new file
// is finished, committed to stable storage, closed and renamed over the
// target in one step.  Every failure before the rename removes the temporary
// file, so the target is at every moment the old archive or the complete new
// one.  The lock is held until the very end of the run.  The frame itself
// (temporary file, finish, rename, directory sync) is common/frame.h.
#include "heal/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/format.h"
#include "archive/recovery.h"
#include "archive/scan.h"
#include "archive/support.h"
#include "common/display.h"
#include "common/frame.h"
#include "common/lock.h"
#include "common/owners.h"
#include "heal/heal_pass.h"

namespace {

struct IndexOwner {
  ArchiveIndex* index;
  ~IndexOwner() { free_archive_index(index); }
};

// Closes the temporary stream (if still open) and removes its file.
void discard_temp(File& temp, const char* temp_path) {
  temp.reset();
  std::remove(temp_path);
}

}  // namespace

int heal_run(const HealOptions* opts, const HealTuning* tuning) {
  const Text resolved(canonical_path(opts->archive_path));
  if (resolved == nullptr) {
    print_err("%s: cannot resolve %s\n", program_name, display_path(opts->archive_path).c_str());
    return 2;
  }

  const char* reason = nullptr;
  const File archive(open_regular_for_reading(resolved.get(), &reason));
  if (archive == nullptr) {
    print_err("%s: cannot open %s: %s\n", program_name, display_path(resolved.get()).c_str(),
              reason);
    return 2;
  }
  if (lock_archive(fileno(archive.get()), resolved.get(), "healing") != 0) return 2;

  int version = 0;
  uint32_t archive_info = 0;
  int64_t archive_length = 0;
  int64_t end_marker_offset = 0;
  ArchiveIndex index{};
  if (scan_archive(resolved.get(), &version, &archive_info, &archive_length, &index,
                   &end_marker_offset) != 0)
    return 3;
  const IndexOwner index_owner{&index};

  const char* target = opts->output_path != nullptr ? opts->output_path : resolved.get();
  char* temp_raw = nullptr;
  File temp(open_temp_beside(target, &temp_raw));
  if (temp == nullptr) {
    print_err("%s: cannot create temp file for %s: %s\n", program_name, display_path(target).c_str(),
              std::strerror(errno));
    return 2;
  }
  const Text temp_path(temp_raw);

  write_archive_header(temp.get(), archive_info, ARCHIVE_VERSION);
  if (std::ferror(temp.get())) {
    print_err("%s: cannot write %s\n", program_name, display_path(target).c_str());
    discard_temp(temp, temp_path.get());
    return 2;
  }

  HealCounters counters{};
  const int status =
      heal_pass(opts, &index, archive.get(), temp.get(), target, &counters, tuning);
  if (status != 0) {
    discard_temp(temp, temp_path.get());
    return status;
  }

  // A recovery record (copied as read) is renewed when the pass changed the
  // bytes it covers, in the same replacement.
  if (recovery_renew_if_stale(temp.get(), 0) != 0) {
    print_err("%s: cannot write %s: %s\n", program_name, target, std::strerror(errno));
    discard_temp(temp, temp_path.get());
    return 2;
  }
  if (finish_archive_temp(temp.release(), temp_path.get(), target) != 0) return 2;
  // The lock keeps cooperating processes away, not every program: one that
  // replaced the archive since it was opened would lose its file to the
  // rename.  Healing in place therefore checks once more, as after the lock.
  if (opts->output_path == nullptr && !still_at_path(fileno(archive.get()), resolved.get())) {
    std::remove(temp_path.get());
    report_locked(resolved.get(), "healing");
    return 2;
  }
  // A failed rename leaves the complete new archive under its temporary name.
  if (commit_rename(temp_path.get(), target, "replace", true) != 0) return 2;
  return print_heal_summary(target, &counters);
}
