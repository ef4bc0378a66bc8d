// The record check of -T: the chain of headers is walked by their CRCs to
// find the record and the entry offsets; a record whose covered size or
// offsets differ from the archive's is stale (the archive was changed after
// it was made).  Otherwise every block is checked against its CRC in one
// parallel pass, and the stripes that lost more blocks than their parity are
// beyond the record's reach.
#include "kesto/record_check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/format.h"
#include "archive/media.h"
#include "archive/recovery.h"
#include "archive/support.h"
#include "common/display.h"
#include "common/fd.h"
#include "kesto/record_io.h"

namespace {

// Whether the entry whose header starts at `offset` is the record with a
// damaged header (see recovery_entry_resembles_record).
bool last_entry_resembles_record(int fd, uint64_t offset) {
  const int own = dup(fd);
  FILE* f = own >= 0 ? fdopen(own, "rb") : nullptr;
  if (f == nullptr) {
    if (own >= 0) close(own);
    return false;
  }
  EntryInfo info{};
  uint8_t head[RECOVERY_HEAD_MAGIC_SIZE];
  const bool read = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 && read_entry_header(f, &info) == 0;
  const bool resembles = read && std::fread(head, 1, sizeof head, f) == sizeof head &&
                         recovery_entry_resembles_record(&info, head, sizeof head) != 0;
  std::free(info.name);
  std::fclose(f);
  return resembles;
}

}  // namespace

int report_record_for_test(const char* path, int threads, bool rebuilt_in_memory) {
  if (std::strcmp(path, "-") == 0) return 0;
  // Not opened unless regular: opening a FIFO would wait for a writer.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::string shown = display_path(path);
  const char* a = shown.c_str();
  // Read around unreadable blocks; those the entries already met are not read again.
  media_attach(fd.fd, a, MEDIA_REPORT_ORDERED);
  struct Detach {
    int fd;
    ~Detach() { media_detach(fd); }
  } detach{fd.fd};
  auto read_failed = [&] {
    std::fflush(stdout);
    print_err("%s: %s: cannot check the recovery record: %s\n", program_name, a, std::strerror(errno));
    return 0;
  };

  std::vector<uint64_t> offsets;
  int64_t record_at = -1, newest = 0;
  const int chain = recovery_walk_chain(fd.fd, size, &offsets, &record_at, &newest);
  if (chain < 0) return read_failed();
  // The last entry may be the record with a damaged header (a name or a
  // mode changed): recognised by its data, it is checked as the record.
  if (chain == 1 && record_at < 0 && !offsets.empty() && last_entry_resembles_record(fd.fd, offsets.back())) {
    record_at = static_cast<int64_t>(offsets.back());
    offsets.pop_back();
  }
  if (chain == 1 && record_at < 0) return 0;  // a sound archive without a record
  RecoveryRecord rec;
  const int found = recovery_load(fd.fd, size, &rec);
  const int load_error = errno;
  media_report_through(fd.fd, INT64_MAX);
  errno = load_error;
  if (found < 0) return read_failed();
  if (found == 0) {
    if (record_at < 0) return 0;
    print_out("%s: %s: recovery record unreadable: both copies of its metadata are damaged\n",
              program_name, a);
    std::fflush(stdout);
    print_err("%s: %s: renew it with kesto -P %s\n", program_name, a, a);
    return 0;
  }
  auto stale = [&] {
    print_out("%s: %s: recovery record is stale: the archive was changed after it was made\n",
              program_name, a);
    std::fflush(stdout);
    print_err("%s: %s: renew it with kesto -P %s\n", program_name, a, a);
    return 0;
  };
  if (rec.displacement != 0 || (chain == 1 && record_at != static_cast<int64_t>(rec.geo.covered_size)))
    return stale();
  RecoveryDamage damage;
  const int checked = recovery_check(fd.fd, size, &rec, threads, &damage);
  const int error = errno;
  media_report_through(fd.fd, INT64_MAX);
  errno = error;
  if (checked != 0) return read_failed();
  // An offset list that differs from the chain is stale when the covered
  // bytes changed too; while they all match, only the list is damaged.
  const bool list_wrong = chain == 1 && rec.offsets_known && rec.entry_offsets != offsets;
  if (list_wrong && damaged_data_blocks(&rec, &damage) != 0) return stale();
  const unsigned long long bad = damage.bad_blocks.size();
  if (bad == 0 && !damage.header_damaged && rec.copies_whole == 3 && !list_wrong) {
    const unsigned long long blocks = rec.geo.data_blocks;
    print_out("%s: %s: recovery record intact: %llu block%s, %u parity block%s (%u %%)\n", program_name,
              a, blocks, blocks == 1 ? "" : "s", rec.geo.parity_blocks, rec.geo.parity_blocks == 1 ? "" : "s",
              rec.geo.percent);
    return 0;
  }
  if (damage.unrepairable_stripes == 0) {
    if (bad == 0 && list_wrong && !damage.header_damaged && rec.copies_whole == 3)
      print_out("%s: %s: recovery record: its list of entry offsets does not match the archive's "
                "entries, within its reach\n",
                program_name, a);
    else if (bad == 0)
      print_out("%s: %s: recovery record: its entry header or a copy of its metadata is damaged, "
                "within its reach\n",
                program_name, a);
    else
      print_out("%s: %s: recovery record: %llu damaged block(s), all within its reach\n", program_name,
                a, bad);
    std::fflush(stdout);
    if (rebuilt_in_memory)
      print_err("%s: %s: lost blocks were rebuilt from the recovery record in memory only; run kesto -R "
                "%s to write them back into the archive\n",
                program_name, a, a);
    else
      print_err("%s: %s: run kesto -R %s to rebuild them\n", program_name, a, a);
    return 1;
  }
  print_out("%s: %s: recovery record: %llu damaged block(s), %llu stripe(s) beyond its reach\n",
            program_name, a, bad, static_cast<unsigned long long>(damage.unrepairable_stripes));
  std::fflush(stdout);
  // What the readers rebuilt in memory the summary has counted; this line
  // tells what -R would do, for those blocks too.
  print_err("%s: %s: kesto -R %s rebuilds what it can; kesto -x %s salvages what is readable\n",
            program_name, a, a, a);
  return 1;
}
