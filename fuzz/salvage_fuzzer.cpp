// The salvage scan over arbitrary file bytes.  Whatever the input, the scan
// ends, and on success its entries and damaged spans are in file order,
// never overlap, and together cover the file from the first header (or from
// offset 0 when the archive header is lost) to the end marker or the end;
// every entry's header verifies through the library's own header reader.
// On a chain that the index scan accepts, salvage gives the same entries and
// no damage; given its own entry offsets as a record would list them, it
// gives the same result again.
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "archive/checksum.h"
#include "archive/format.h"
#include "archive/salvage.h"
#include "archive/scan.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Outcome {
  int rc;
  std::vector<IndexEntry> entries;  // names owned by the index below
  std::vector<DamagedSpan> damaged;
  ArchiveIndex index;
};

Outcome run(int fd, std::span<const int64_t> known) {
  Outcome o{};
  o.rc = salvage_archive(fd, known, &o.index, &o.damaged);
  for (uint64_t i = 0; i < o.index.count; ++i) o.entries.push_back(o.index.entries[i]);
  return o;
}

void check(const uint8_t* data, size_t size) {
  static int fd = memfd_create("salvage-input", 0);
  FUZZ_CHECK(fd >= 0, "memfd_create failed");
  FUZZ_CHECK(ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size),
             "cannot fill the memory file");
  const int64_t n = static_cast<int64_t>(size);

  Outcome o = run(fd, {});
  FUZZ_CHECK(o.rc == 0 || o.rc == -1, "salvage gave %d", o.rc);
  if (o.rc != 0) {
    FUZZ_CHECK(o.index.count == 0 && o.damaged.empty(), "a failed salvage left results");
    return;
  }

  // Entries and spans in file order, back to back from the start.
  int64_t pos = !o.damaged.empty() && o.damaged[0].from == 0 ? 0 : 16;
  size_t e = 0, d = 0;
  while (e < o.entries.size() || d < o.damaged.size()) {
    if (d < o.damaged.size() && o.damaged[d].from == pos) {
      FUZZ_CHECK(o.damaged[d].to >= pos && o.damaged[d].to <= n, "span %zu out of the file", d);
      FUZZ_CHECK(o.damaged[d].to > pos || o.damaged[d].to == n, "empty span %zu inside the file", d);
      pos = o.damaged[d++].to;
      continue;
    }
    FUZZ_CHECK(e < o.entries.size(), "a gap at %lld", static_cast<long long>(pos));
    const IndexEntry& entry = o.entries[e++];
    FUZZ_CHECK(entry.offset == pos, "entry at %lld, expected at %lld", static_cast<long long>(entry.offset),
               static_cast<long long>(pos));
    FUZZ_CHECK(entry.span >= 81 && entry.span <= static_cast<uint64_t>(n - pos), "entry span out of the file");
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    FUZZ_CHECK(f != nullptr && fseeko(f, pos, SEEK_SET) == 0, "cannot reread");
    EntryInfo info;
    FUZZ_CHECK(read_entry_header(f, &info) == 0, "entry at %lld does not verify", static_cast<long long>(pos));
    FUZZ_CHECK(std::string(info.name) == entry.name, "name of entry at %lld", static_cast<long long>(pos));
    FUZZ_CHECK(80 + std::strlen(info.name) + info.stored_size == entry.span, "span of entry");
    std::free(info.name);
    std::fclose(f);
    pos += static_cast<int64_t>(entry.span);
  }
  FUZZ_CHECK(pos == n || (pos == n - 2 && data[n - 2] == 0 && data[n - 1] == 0),
             "the walk stopped at %lld of %lld", static_cast<long long>(pos), static_cast<long long>(n));

  // A sound archive is salvaged as the index scan reads it.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int version = 0;
  uint32_t info = 0;
  int64_t length = 0, end = 0;
  ArchiveIndex index{};
  if (scan_archive(path.c_str(), &version, &info, &length, &index, &end) == 0) {
    FUZZ_CHECK(o.damaged.empty(), "damage reported in a sound archive");
    FUZZ_CHECK(index.count == o.entries.size(), "entry count differs from the scan");
    for (uint64_t i = 0; i < index.count; ++i)
      FUZZ_CHECK(index.entries[i].offset == o.entries[i].offset, "entry %llu differs from the scan",
                 static_cast<unsigned long long>(i));
    free_archive_index(&index);
  }

  // The found offsets as a record lists them give the same result.
  std::vector<int64_t> known;
  for (const IndexEntry& x : o.entries) known.push_back(x.offset);
  Outcome k = run(fd, known);
  FUZZ_CHECK(k.rc == 0 && k.entries.size() == o.entries.size() && k.damaged.size() == o.damaged.size(),
             "known offsets gave another result");
  for (size_t i = 0; i < k.entries.size(); ++i)
    FUZZ_CHECK(k.entries[i].offset == o.entries[i].offset, "known offsets: entry %zu", i);
  for (size_t i = 0; i < k.damaged.size(); ++i)
    FUZZ_CHECK(k.damaged[i].from == o.damaged[i].from && k.damaged[i].to == o.damaged[i].to,
               "known offsets: span %zu", i);
  free_archive_index(&k.index);
  free_archive_index(&o.index);
}

}  // namespace

// Each input is salvaged as it is and once more with every header CRC-32 on
// the chain made right, so that mutations get past the CRC to the checks
// and the resynchronisation behind it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crc32_init();
  check(data, size);
  const fuzz::Bytes fixed = fuzz::with_header_crcs(data, size, crc32_compute);
  if (fixed != fuzz::Bytes(data, data + size)) check(fixed.data(), fixed.size());
  return 0;
}
