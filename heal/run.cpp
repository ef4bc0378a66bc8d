// The run frame of kesto_heal.  The archive is resolved, opened and locked
// (an exclusive, non-blocking flock through the stream that the pass reads),
// scanned, and healed into a temporary file beside the target; the new file
// is finished, committed to stable storage, closed and renamed over the
// target in one step.  Every failure before the rename removes the temporary
// file, and so does a fatal signal, so the target is at every moment the old
// archive or the complete new one.  The lock is held until the very end of the run.  The frame itself
// (temporary file, finish, rename, directory sync) is common/frame.h.
#include "heal/run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Forgets the guarded temporary file when the run returns, whatever became
// of it.
struct GuardRelease {
  ~GuardRelease() { frame_release_temp(); }
};

// Closes the temporary stream (if still open) and removes its file.
void discard_temp(File& temp, const char* temp_path) {
  temp.reset();
  std::remove(temp_path);
}

// Whether bytes [from, to) of the archive hold bytes that the pass copied
// without proving them: an entry's name, or any byte of an entry in kept
// (index positions, ascending).
bool holds_unproved(const ArchiveIndex& index, const std::vector<uint64_t>& kept, uint64_t from,
                    uint64_t to) {
  const IndexEntry* first = index.entries;
  const IndexEntry* last = index.entries + index.count;
  // The first entry that ends after from.
  const IndexEntry* e = std::partition_point(first, last, [&](const IndexEntry& x) {
    return static_cast<uint64_t>(x.offset) + x.span <= from;
  });
  for (; e != last && static_cast<uint64_t>(e->offset) < to; ++e) {
    const uint64_t name_from = static_cast<uint64_t>(e->offset) + ENTRY_HEADER_SIZE;
    const uint64_t name_to = name_from + std::strlen(e->name);
    if (name_from < to && from < name_to) return true;
    if (std::binary_search(kept.begin(), kept.end(), static_cast<uint64_t>(e - first))) return true;
  }
  return false;
}

}  // namespace

int heal_run(const HealOptions* opts, const HealTuning* tuning) {
  Text resolved;
  File archive;
  if (open_archive_in_place(opts->archive_path, "healing", &resolved, &archive) != 0) return 2;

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
  // A fatal signal takes the temporary file with it; exhausted memory ends
  // the process through exit() and leaves it, as every exit without cleanup.
  frame_guard_on_exit(false);
  File temp(open_guarded_temp_beside(target, &temp_raw));
  if (temp == nullptr) {
    print_err("%s: cannot create temp file for %s: %s\n", program_name, display_path(target).c_str(),
              std::strerror(errno));
    return 2;
  }
  const Text temp_path(temp_raw);
  // Renamed, removed or (after a failed rename) kept by the frame below.
  const GuardRelease guard_release;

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
  // bytes it covers, in the same replacement, but never over damage that it
  // shows in bytes the pass did not prove: the names (no checksum holds
  // them) and the entries copied as read.
  const std::string shown = display_path(target);
  const RecoveryRewrite rewrite{
      fileno(archive.get()), static_cast<uint64_t>(archive_length), counters.protection_changed ? 1 : 0,
      [&](uint64_t from, uint64_t to) { return holds_unproved(index, counters.kept_unproved, from, to); }};
  uint64_t damaged = 0;
  const int renewed = recovery_renew_if_stale(temp.get(), &rewrite, 0, &damaged);
  if (renewed < 0) {
    print_err("%s: cannot write %s: %s\n", program_name, target, std::strerror(errno));
    discard_temp(temp, temp_path.get());
    return 2;
  }
  if (renewed == 2) {
    discard_temp(temp, temp_path.get());
    print_err("%s: %s: the recovery record shows %llu damaged block(s) in entries that were not healed; "
              "a record renewed for the new protection would make the damage permanent, so nothing is "
              "changed\n",
              program_name, shown.c_str(), static_cast<unsigned long long>(damaged));
    print_err("%s: %s: run kesto -R %s to rebuild them, then kesto_heal again\n", program_name,
              shown.c_str(), shown.c_str());
    return 3;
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
  if (renewed == 1)
    print_err("%s: %s: the recovery record is kept as it was: it shows %llu damaged block(s) in entries "
              "that were not healed; run kesto -R %s to rebuild them\n",
              program_name, shown.c_str(), static_cast<unsigned long long>(damaged), shown.c_str());
  return print_heal_summary(target, &counters);
}
