// -R: damaged blocks rebuilt from the recovery record, in place.  The record
// is found from the end of the file (the chain of headers may be broken), every
// block is checked against its CRC, and the archive is written into a
// temporary file beside it with each block the record can rebuild rebuilt and
// every other byte as it was; the file is finished and renamed over the
// archive under the same lock as kesto_heal.  What is still damaged is named
// by byte range, with what to run next; the status is then 3.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "archive/recovery.h"
#include "archive/support.h"
#include "common/display.h"
#include "common/frame.h"
#include "common/lock.h"
#include "common/owners.h"
#include "kesto/modes.h"
#include "kesto/record_io.h"

int repair_archive(const KestoOptions* opts) {
  const std::string shown_text = display_path(opts->archive_path);
  const char* shown = shown_text.c_str();
  Text resolved;
  File archive;
  if (open_archive_in_place(opts->archive_path, "repairing", &resolved, &archive) != 0) return 2;
  const int fd = fileno(archive.get());
  struct stat st;
  if (fstat(fd, &st) != 0) {
    print_err("%s: cannot stat %s: %s\n", program_name, shown, std::strerror(errno));
    return 2;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);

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
  if (recovery_check(fd, size, &rec, opts->threads, &damage) != 0) {
    print_err("%s: cannot read %s: %s\n", program_name, shown, std::strerror(errno));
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
  if (damage.bad_blocks.empty() && !damage.header_damaged && rec.copies_whole == 3 && !list_wrong) {
    print_out("%s: %s: no damage found; nothing to repair\n", program_name, shown);
    return 0;
  }

  char* temp_raw = nullptr;
  File temp(open_temp_beside(resolved.get(), &temp_raw));
  if (temp == nullptr) {
    print_err("%s: cannot create temp file for %s: %s\n", program_name, shown, std::strerror(errno));
    return 2;
  }
  const Text temp_path(temp_raw);
  RecoveryRepair result;
  if (recovery_repair(fd, size, &rec, &damage, fileno(temp.get()), opts->threads, &result) != 0 ||
      fseeko(temp.get(), 0, SEEK_END) != 0) {
    print_err("%s: cannot write %s: %s\n", program_name, shown, std::strerror(errno));
    temp.reset();
    std::remove(temp_path.get());
    return 2;
  }
  if (finish_archive_temp(temp.release(), temp_path.get(), resolved.get()) != 0) return 2;
  // A record whose geometry lies rebuilds bytes it never covered: the copy
  // must scan, and every entry it rebuilt must verify, before it replaces
  // the archive.
  if (!rebuilt_copy_sound(temp_path.get(), &rec, &damage, &result)) {
    std::remove(temp_path.get());
    print_err("%s: %s: the archive rebuilt from the recovery record does not verify (the record does "
              "not match the archive); the archive is left as it was\n",
              program_name, shown);
    print_err("%s: %s: kesto -x %s salvages what is readable\n", program_name, shown, shown);
    return 3;
  }
  if (!still_at_path(fd, resolved.get())) {
    std::remove(temp_path.get());
    report_locked(resolved.get(), "repairing");
    return 2;
  }
  if (commit_rename(temp_path.get(), resolved.get(), "replace", true) != 0) return 2;

  print_out("%s: %s: %llu damaged block(s) found, %llu rebuilt\n", program_name, shown,
            static_cast<unsigned long long>(damage.bad_blocks.size()),
            static_cast<unsigned long long>(result.rebuilt_blocks));
  if (result.still_bad.empty()) return 0;
  std::fflush(stdout);
  for (const auto& range : result.still_bad)
    print_err("%s: %s: bytes %llu..%llu are still damaged; the record cannot rebuild them\n",
              program_name, shown, static_cast<unsigned long long>(range.first),
              static_cast<unsigned long long>(range.second - 1));
  print_err("%s: %s: run kesto_heal %s to correct bit errors within the code's reach, then "
            "kesto -x %s to salvage what is readable\n",
            program_name, shown, shown, shown);
  return 3;
}
