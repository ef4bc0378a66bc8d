// The entry header reader and the whole index scan over arbitrary file bytes.
// The bytes are walked twice: entry by entry with read_entry_header through a
// memory stream, and by scan_archive through a memory file.  A reference walk
// written here from the format rules decides what the scan must answer: the
// same verdict, and on success the same index, offsets, spans and sizes.
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "archive/checksum.h"
#include "archive/format.h"
#include "archive/scan.h"
#include "bch/registry.h"
#include "fuzz/fuzz_support.h"

namespace {

struct RefEntry {
  std::string name;
  uint64_t offset;
  uint64_t span;
  int passthrough;
};

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool name_ok(const std::string& n) {
  if (n.find('\0') != std::string::npos) return false;
  if (n[0] == '/') return false;
  if (n == "..") return false;
  if (n.compare(0, 3, "../") == 0) return false;
  if (n.find("/../") != std::string::npos) return false;
  if (n.size() >= 3 && n.compare(n.size() - 3, 3, "/..") == 0) return false;
  return true;
}

// 0 sound; -1 refused; -2 right magic, wrong version.
int reference_walk(const uint8_t* d, size_t size, int* version, uint32_t* info,
                   std::vector<RefEntry>* entries) {
  if (size < 16 || std::memcmp(d, "KSTO", 4) != 0) return -1;
  *version = d[4];
  if (d[4] != 5) return -2;
  *info = static_cast<uint32_t>(le(d + 6, 4));
  uint64_t pos = 16;
  for (;;) {
    if (size - pos < 2) return -1;
    const uint64_t name_len = le(d + pos, 2);
    if (name_len == 0) return pos + 2 == size ? 0 : -1;
    if (size - pos < 80) return -1;
    const uint8_t* h = d + pos;
    if (crc32_compute(h, 76) != le(h + 76, 4)) return -1;
    const uint32_t flags = static_cast<uint32_t>(le(h + 2, 4));
    if ((flags & 0xff) > 9) return -1;
    const uint16_t id = static_cast<uint16_t>((flags >> 24 & 0xff) << 8 | (flags >> 8 & 0xff));
    if ((flags & (1u << 18)) && (id == 0 || id > 0x52)) return -1;
    if (size - pos - 80 < name_len) return -1;
    RefEntry e;
    e.name.assign(reinterpret_cast<const char*>(h + 80), name_len);
    if (!name_ok(e.name)) return -1;
    const uint64_t stored = le(h + 14, 8);
    e.offset = pos;
    e.span = 80 + name_len + stored;
    e.passthrough = (flags & (1u << 17)) != 0;
    entries->push_back(e);
    pos += 80 + name_len;
    // Stored bytes running past the end leave no room for the end marker.
    if (stored > size - pos) return -1;
    pos += stored;
  }
}

// The chain read header by header through a memory stream.
void walk_headers(const uint8_t* data, size_t size) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return;
  int version = 0;
  uint32_t info = 0;
  if (read_archive_header(f, &version, &info) == 0) {
    for (int i = 0; i < 64; ++i) {
      EntryInfo e;
      const int r = read_entry_header(f, &e);
      FUZZ_CHECK(r == 0 || r == 1 || r == -1, "read_entry_header gave %d", r);
      if (r != 0) {
        FUZZ_CHECK(e.name == nullptr, "a failed or end-marker read left a name");
        break;
      }
      FUZZ_CHECK(e.name != nullptr, "an entry without a name");
      const size_t n = std::strlen(e.name);
      FUZZ_CHECK(n >= 1 && entry_name_acceptable(e.name, n), "a refused name was accepted");
      FUZZ_CHECK(compression_level(e.flags) <= 9, "level %u accepted", compression_level(e.flags));
      FUZZ_CHECK(!(e.flags & ENTRY_FLAG_ECC) || bch_poly_by_id(entry_poly_id(e.flags)) != nullptr,
                 "unknown poly id accepted");
      std::free(e.name);
      if (e.stored_size > size || fseeko(f, static_cast<off_t>(e.stored_size), SEEK_CUR) != 0) break;
    }
  }
  std::fclose(f);
}

void scan_and_compare(const uint8_t* data, size_t size);

}  // namespace

// Each input is scanned as it is and once more with every header CRC-32
// made right, so that mutations get past the CRC to the checks behind it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crc32_init();
  scan_and_compare(data, size);
  const fuzz::Bytes fixed = fuzz::with_header_crcs(data, size, crc32_compute);
  if (fixed != fuzz::Bytes(data, data + size)) scan_and_compare(fixed.data(), fixed.size());
  return 0;
}

namespace {

void scan_and_compare(const uint8_t* data, size_t size) {
  walk_headers(data, size);

  static int fd = memfd_create("scan-input", 0);
  FUZZ_CHECK(fd >= 0, "memfd_create failed");
  FUZZ_CHECK(ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size),
             "cannot fill the memory file");
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  int version = -1;
  uint32_t info = 0;
  int64_t length = 0;
  int64_t end = 0;
  ArchiveIndex index{};
  const int r = scan_archive(path.c_str(), &version, &info, &length, &index, &end);

  int ref_version = -1;
  uint32_t ref_info = 0;
  std::vector<RefEntry> ref;
  const int expected = reference_walk(data, size, &ref_version, &ref_info, &ref);
  FUZZ_CHECK((r == 0) == (expected == 0), "scan gave %d, the format rules %d", r, expected);
  if (expected == -2) FUZZ_CHECK(version == ref_version, "version %d, not %d", version, ref_version);
  if (r != 0) {
    FUZZ_CHECK(index.count == 0 && index.entries == nullptr, "a failed scan left an index");
    return;
  }
  FUZZ_CHECK(info == ref_info, "archive_info");
  FUZZ_CHECK(length == static_cast<int64_t>(size) && end == static_cast<int64_t>(size) - 2,
             "length %lld, end marker %lld for %zu bytes", static_cast<long long>(length),
             static_cast<long long>(end), size);
  FUZZ_CHECK(index.count == ref.size(), "%llu entries, not %zu",
             static_cast<unsigned long long>(index.count), ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    const IndexEntry& e = index.entries[i];
    FUZZ_CHECK(ref[i].name == e.name, "name of entry %zu", i);
    FUZZ_CHECK(static_cast<uint64_t>(e.offset) == ref[i].offset, "offset of entry %zu", i);
    FUZZ_CHECK(e.span == ref[i].span, "span of entry %zu", i);
    FUZZ_CHECK(e.passthrough == ref[i].passthrough, "passthrough of entry %zu", i);
    const uint64_t next = i + 1 < ref.size() ? ref[i + 1].offset : static_cast<uint64_t>(end);
    FUZZ_CHECK(e.offset + e.span == next, "entry %zu does not reach the next one", i);
  }
  free_archive_index(&index);
}

}  // namespace
