// Reading an archive without changing it.  The archive is opened first, so
// that a file that cannot be opened (status 2) is told apart from one that
// the scan refuses (status 3); entries are then read through that stream at
// the offsets of the index.
#include "kesto/reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "archive/checksum.h"
#include "archive/entry_codec.h"
#include "archive/support.h"
#include "bch/decoder.h"
#include "kesto/paths.h"

int open_archive(const char* path, OpenArchive* archive) {
  *archive = OpenArchive{};
  archive->file = std::fopen(path, "rb");
  if (archive->file == nullptr) {
    print_err("%s: cannot open %s: %s\n", program_name, path, std::strerror(errno));
    return 2;
  }
  int version = 0;
  uint32_t archive_info = 0;
  int64_t length = 0;
  int64_t end_marker = 0;
  if (scan_archive(path, &version, &archive_info, &length, &archive->index, &end_marker) != 0) {
    std::fclose(archive->file);
    archive->file = nullptr;
    return 3;
  }
  return 0;
}

void close_archive(OpenArchive* archive) {
  if (archive->file != nullptr) std::fclose(archive->file);
  archive->file = nullptr;
  free_archive_index(&archive->index);
}

int read_indexed_entry(FILE* file, const IndexEntry* entry, EntryInfo* info, uint8_t** stored) {
  *stored = nullptr;
  if (fseeko(file, entry->offset, SEEK_SET) != 0 || read_entry_header(file, info) != 0) {
    print_err("%s: cannot read entry header at %lld\n", program_name,
              static_cast<long long>(entry->offset));
    return 3;
  }
  auto truncated = [&]() {
    print_err("%s: truncated data for %s\n", program_name, display_name(info->name).c_str());
    std::free(info->name);
    info->name = nullptr;
    return 3;
  };
  // The stored bytes must lie in the file before a buffer of their size is
  // allocated: the scan proved it for the file it read, but the file may have
  // changed since, and a hostile size must not end the process out of memory.
  struct stat st;
  const off_t here = ftello(file);
  if (here < 0 || fstat(fileno(file), &st) != 0 || st.st_size < here ||
      info->stored_size > static_cast<uint64_t>(st.st_size - here))
    return truncated();
  uint8_t* bytes = static_cast<uint8_t*>(must_alloc(info->stored_size));
  if (info->stored_size != 0 && std::fread(bytes, 1, info->stored_size, file) != info->stored_size) {
    std::free(bytes);
    return truncated();
  }
  *stored = bytes;
  return 0;
}

namespace {

// Whether the ordinary strip of the BCH layer gives the blob the header
// describes.  decode_entry reports no corrections both for a clean entry and
// for one that only a candidate repair brought back; this tells them apart.
bool plain_strip_succeeds(const EntryInfo* info, const uint8_t* stored, const BchPoly* poly) {
  std::unique_ptr<uint8_t, decltype(&std::free)> blob(
      static_cast<uint8_t*>(must_alloc(info->blob_size)), &std::free);
  int32_t total = 0;
  if (bch_decode_blob(stored, info->stored_size, info->blob_size, poly, blob.get(), &total) != 0)
    return false;
  return crc16_compute(blob.get(), info->blob_size) == info->crc16;
}

}  // namespace

int decode_stored_entry(const EntryInfo* info, const uint8_t* stored, uint8_t** data,
                        uint64_t* data_size, int32_t* corrected) {
  const int ecc = (info->flags & ENTRY_FLAG_ECC) != 0;
  const uint16_t poly_id = entry_poly_id(info->flags);
  *data = nullptr;
  *data_size = 0;
  *corrected = 0;
  // The header's data_size bounds the decompression, so a damaged or hostile
  // member cannot expand until memory runs out.
  if (decode_entry_limited(stored, info->stored_size,
                           static_cast<int>(compression_level(info->flags)), ecc, poly_id,
                           info->sha256, info->blob_size, data, data_size, corrected, info->crc16,
                           info->data_size) != 0) {
    *data = nullptr;
    return DECODE_FAILED;
  }
  // A plain strip that fails, or that "corrects" into a blob with the wrong
  // CRC-16, means a candidate supplied the data.
  if (ecc && !plain_strip_succeeds(info, stored, bch_poly_by_id(poly_id))) return DECODE_CANDIDATE;
  return *corrected > 0 ? DECODE_CORRECTED : DECODE_INTACT;
}
