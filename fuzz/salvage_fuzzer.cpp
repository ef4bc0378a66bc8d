// The salvage scan over arbitrary file bytes.  Whatever the input, the scan
// ends, and on success its entries and damaged spans are in file order,
// never overlap, and together cover the file from the first header (or from
// offset 0 when the archive header is lost) to the end marker or the end;
// every entry's header verifies through the library's own header reader.
// A position-by-position reference of the resynchronisation rule gives the
// same entries and spans.
// On a chain that the index scan accepts, salvage gives the same entries and
// no damage; given its own entry offsets as a record would list them, it
// gives the same result again.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "archive/checksum.h"
#include "archive/format.h"
#include "archive/salvage.h"
#include "archive/scan.h"
#include "bch/decoder.h"
#include "bch/registry.h"
#include "fuzz/fuzz_support.h"

namespace {

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The resynchronisation rule written out position by position, without the
// library's windows and skips: the oracle for the search.
struct Reference {
  const uint8_t* d;
  int64_t n;

  // The span of a header at pos that verifies, else 0.
  uint64_t verifies(int64_t pos) const {
    if (pos < 0 || n - pos < 80) return 0;
    const uint8_t* h = d + pos;
    const uint64_t name_len = le(h, 2);
    if (name_len == 0 || crc32_compute(h, 76) != le(h + 76, 4)) return 0;
    const uint32_t flags = static_cast<uint32_t>(le(h + 2, 4));
    if ((flags & 0xff) > 9) return 0;
    if ((flags & ENTRY_FLAG_ECC) && bch_poly_by_id(entry_poly_id(flags)) == nullptr) return 0;
    const uint64_t left = static_cast<uint64_t>(n - pos) - 80;
    const uint64_t stored = le(h + 14, 8);
    if (name_len > left || stored > left - name_len) return 0;
    const char* name = reinterpret_cast<const char*>(h + 80);
    if (std::memchr(name, 0, name_len) != nullptr || !entry_name_acceptable(name, name_len)) return 0;
    return 80 + name_len + stored;
  }
  bool end_marker(int64_t pos) const { return pos == n - 2 && d[pos] == 0 && d[pos + 1] == 0; }
  bool blob_ok(int64_t pos) const {
    const uint8_t* h = d + pos;
    const uint32_t flags = static_cast<uint32_t>(le(h + 2, 4));
    const uint64_t stored = le(h + 14, 8), blob = le(h + 22, 8);
    const uint8_t* bytes = h + 80 + le(h, 2);
    if (blob > stored) return false;
    if (!(flags & ENTRY_FLAG_ECC)) return blob == stored && crc16_compute(bytes, stored) == le(h + 74, 2);
    std::vector<uint8_t> out(blob);
    return bch_decode_blob(bytes, stored, blob, bch_poly_by_id(entry_poly_id(flags)), out.data(), nullptr) == 0 &&
           crc16_compute(out.data(), blob) == le(h + 74, 2);
  }
  int64_t resync(int64_t from) const {
    for (int64_t p = from; p + 80 <= n; ++p) {
      const uint64_t span = verifies(p);
      if (span == 0) continue;
      const int64_t next = p + static_cast<int64_t>(span);
      if (end_marker(next) || verifies(next) != 0 || blob_ok(p)) return p;
    }
    return -1;
  }
  // -1, or 0 with the entry offsets and the spans.
  int run(std::vector<int64_t>* entries, std::vector<DamagedSpan>* spans) const {
    int64_t pos = 16;
    if (n < 16 || std::memcmp(d, "KSTO", 4) != 0) {
      pos = resync(0);
      if (pos < 0) return -1;
      spans->push_back({0, pos});
    } else if (d[4] != 5) {
      return -1;
    }
    for (;;) {
      if (end_marker(pos)) return 0;
      if (const uint64_t span = verifies(pos)) {
        entries->push_back(pos);
        pos += static_cast<int64_t>(span);
        continue;
      }
      const int64_t next = resync(pos + 1);
      if (next < 0) {
        const int64_t end = pos < n - 2 && end_marker(n - 2) ? n - 2 : n;
        spans->push_back({pos, std::max(pos, end)});
        return 0;
      }
      spans->push_back({pos, next});
      pos = next;
    }
  }
};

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
  std::vector<int64_t> ref_entries;
  std::vector<DamagedSpan> ref_spans;
  const int ref = Reference{data, n}.run(&ref_entries, &ref_spans);
  FUZZ_CHECK(ref == o.rc, "salvage gave %d, the reference %d", o.rc, ref);
  if (ref == 0) {
    FUZZ_CHECK(ref_entries.size() == o.entries.size() && ref_spans.size() == o.damaged.size(),
               "%zu entries and %zu spans, the reference %zu and %zu", o.entries.size(), o.damaged.size(),
               ref_entries.size(), ref_spans.size());
    for (size_t i = 0; i < ref_entries.size(); ++i)
      FUZZ_CHECK(ref_entries[i] == o.entries[i].offset, "entry %zu differs from the reference", i);
    for (size_t i = 0; i < ref_spans.size(); ++i)
      FUZZ_CHECK(ref_spans[i].from == o.damaged[i].from && ref_spans[i].to == o.damaged[i].to,
                 "span %zu differs from the reference", i);
  }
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
