// Reading and writing the fixed-size headers of a kesto archive: the 16-byte
// archive header and the 80-byte entry header with its name.  Integers are
// little-endian at fixed offsets; bytes 0..75 of an entry header are covered
// by the CRC-32 stored at 76.  An entry header is read in two steps (2 bytes,
// then 78) so that the two-byte end marker never reads past the file's end.
#include "archive/format.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/checksum.h"
#include "archive/support.h"
#include "bch/registry.h"

namespace {

constexpr uint8_t archive_magic[4] = {'K', 'S', 'T', 'O'};

// Offsets inside the 80-byte entry header.
constexpr int off_name_len = 0;
constexpr int off_flags = 2;
constexpr int off_data_size = 6;
constexpr int off_stored_size = 14;
constexpr int off_blob_size = 22;
constexpr int off_sha256 = 30;
constexpr int off_mode = 62;
constexpr int off_mtime = 66;
constexpr int off_crc16 = 74;
constexpr int off_header_crc32 = 76;

bool has_prefix(const char* s, size_t n, const char* p) {
  size_t m = std::strlen(p);
  return n >= m && std::memcmp(s, p, m) == 0;
}

bool contains(const char* s, size_t n, const char* p) {
  size_t m = std::strlen(p);
  for (size_t i = 0; i + m <= n; ++i)
    if (std::memcmp(s + i, p, m) == 0) return true;
  return false;
}

}  // namespace

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void archive_header_bytes(uint32_t archive_info, uint8_t version, uint8_t* out) {
  std::memset(out, 0, ARCHIVE_HEADER_SIZE);
  std::memcpy(out, archive_magic, 4);
  out[4] = version;
  put_le32(out + 6, archive_info);
}

size_t write_archive_header(FILE* f, uint32_t archive_info, uint8_t version) {
  uint8_t h[ARCHIVE_HEADER_SIZE];
  archive_header_bytes(archive_info, version, h);
  return std::fwrite(h, 1, sizeof h, f);
}

int read_archive_header(FILE* f, int* version, uint32_t* archive_info) {
  uint8_t h[ARCHIVE_HEADER_SIZE];
  if (std::fread(h, 1, sizeof h, f) != sizeof h) return -1;
  if (std::memcmp(h, archive_magic, 4) != 0) return -1;
  *version = h[4];
  if (h[4] != ARCHIVE_VERSION) return -2;
  *archive_info = get_le32(h + 6);
  return 0;
}

int entry_name_acceptable(const char* name, size_t length) {
  if (has_prefix(name, length, "/")) return 0;
  if (length == 2 && std::memcmp(name, "..", 2) == 0) return 0;
  if (has_prefix(name, length, "../")) return 0;
  if (contains(name, length, "/../")) return 0;
  if (length >= 3 && std::memcmp(name + length - 3, "/..", 3) == 0) return 0;
  return 1;
}

int entry_header_bytes(const EntryInfo* info, uint8_t* out) {
  const size_t name_len = info->name ? std::strlen(info->name) : 0;
  if (name_len > ENTRY_NAME_MAX) return -1;
  uint8_t* h = out;
  std::memset(h, 0, ENTRY_HEADER_SIZE);
  put_le16(h + off_name_len, static_cast<uint16_t>(name_len));
  put_le32(h + off_flags, info->flags);
  put_le64(h + off_data_size, info->data_size);
  put_le64(h + off_stored_size, info->stored_size);
  put_le64(h + off_blob_size, info->blob_size);
  std::memcpy(h + off_sha256, info->sha256, 32);
  put_le32(h + off_mode, info->mode);
  put_le64(h + off_mtime, static_cast<uint64_t>(info->mtime));
  put_le16(h + off_crc16, info->crc16);
  put_le32(h + off_header_crc32, crc32_compute(h, off_header_crc32));
  if (name_len > 0) std::memcpy(h + ENTRY_HEADER_SIZE, info->name, name_len);
  return 0;
}

int write_entry_header(FILE* f, const EntryInfo* info) {
  const size_t name_len = info->name ? std::strlen(info->name) : 0;
  if (name_len > ENTRY_NAME_MAX) return -1;
  std::vector<uint8_t> h(ENTRY_HEADER_SIZE + name_len);
  entry_header_bytes(info, h.data());
  if (std::fwrite(h.data(), 1, h.size(), f) != h.size()) return -1;
  return 0;
}

int read_entry_header(FILE* f, EntryInfo* info) {
  *info = EntryInfo{};
  uint8_t h[ENTRY_HEADER_SIZE];
  if (std::fread(h, 1, 2, f) != 2) return -1;
  uint16_t name_len = get_le16(h + off_name_len);
  if (name_len == 0) return 1;
  if (std::fread(h + 2, 1, ENTRY_HEADER_SIZE - 2, f) != ENTRY_HEADER_SIZE - 2) return -1;
  if (crc32_compute(h, off_header_crc32) != get_le32(h + off_header_crc32)) return -1;

  info->flags = get_le32(h + off_flags);
  info->data_size = get_le64(h + off_data_size);
  info->stored_size = get_le64(h + off_stored_size);
  info->blob_size = get_le64(h + off_blob_size);
  std::memcpy(info->sha256, h + off_sha256, 32);
  info->mode = get_le32(h + off_mode);
  info->mtime = static_cast<int64_t>(get_le64(h + off_mtime));
  info->crc16 = get_le16(h + off_crc16);

  if (compression_level(info->flags) > 9) return -1;
  if ((info->flags & ENTRY_FLAG_ECC) && bch_poly_by_id(entry_poly_id(info->flags)) == nullptr) return -1;

  char* name = static_cast<char*>(must_alloc(size_t{name_len} + 1));
  if (std::fread(name, 1, name_len, f) != name_len) {
    std::free(name);
    return -1;
  }
  name[name_len] = '\0';
  // A NUL byte inside the name would hide its tail from every reader that
  // takes the name as a string ("a/..\0" reads as "a/.."), and the name
  // could not be written back unchanged; such a name is refused.
  if (std::memchr(name, '\0', name_len) != nullptr || !entry_name_acceptable(name, name_len)) {
    std::free(name);
    return -1;
  }
  info->name = name;
  return 0;
}
