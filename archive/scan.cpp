// The archive index scan: one forward pass that checks the archive header and
// walks the chain of entry headers from offset 16, skipping every entry's
// stored bytes by moving the file position (they are never read), until the
// end marker, which must be the file's last two bytes.  Each way an archive
// can fail has its own message; the scan stops at the first.  copy_bytes is
// the bounded stream-to-stream copy through one 64 KiB buffer.
#include "archive/scan.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>


#include "archive/format.h"
#include "archive/support.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

constexpr uint64_t first_index_capacity = 64;
constexpr size_t copy_chunk = 65536;

void append_entry(ArchiveIndex* index, const IndexEntry& entry) {
  if (index->count == index->capacity) {
    uint64_t capacity = index->capacity == 0 ? first_index_capacity : index->capacity * 2;
    if (capacity > SIZE_MAX / sizeof(IndexEntry)) die_out_of_memory();
    index->entries =
        static_cast<IndexEntry*>(must_realloc(index->entries, static_cast<size_t>(capacity) * sizeof(IndexEntry)));
    index->capacity = capacity;
  }
  index->entries[index->count++] = entry;
}

}  // namespace

int scan_archive(const char* path, int* version, uint32_t* archive_info, int64_t* archive_length,
                 ArchiveIndex* index, int64_t* end_marker_offset) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) {
    print_err("%s: cannot open %s: %s\n", program_name, display_text(path, 0).c_str(), std::strerror(errno));
    return -1;
  }
  return scan_archive_stream(file.get(), path, version, archive_info, archive_length, index,
                             end_marker_offset);
}

int scan_archive_stream(FILE* f, const char* path, int* version, uint32_t* archive_info,
                        int64_t* archive_length, ArchiveIndex* index, int64_t* end_marker_offset) {
  // The size from the end of the stream: a stream made with fopencookie has no descriptor.
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  const int64_t file_size = ftello(f);
  if (file_size < 0 || fseeko(f, 0, SEEK_SET) != 0) return -1;

  int rc = read_archive_header(f, version, archive_info);
  if (rc == -2 && *version == 4) {
    print_err("%s: %s is an KSTO v4 archive, which predates the CRC16 migration (v5); re-create it with "
              "kesto -c -- it cannot be read by this version\n",
              program_name, display_text(path, 0).c_str());
    return -1;
  }
  if (rc == -2) {
    print_err("%s: %s is an KSTO archive of unsupported version %d (this version reads v%d only)\n",
              program_name, display_text(path, 0).c_str(), *version, ARCHIVE_VERSION);
    return -1;
  }
  if (rc != 0) {
    print_err("%s: %s is not an kesto archive (bad magic/version)\n", program_name, display_text(path, 0).c_str());
    return -1;
  }

  *index = ArchiveIndex{};
  for (;;) {
    const int64_t offset = ftello(f);
    EntryInfo info;
    rc = read_entry_header(f, &info);
    if (rc == 1) {
      const int64_t after = ftello(f);
      if (offset == file_size - 2 && after == file_size) {
        *archive_length = after;
        *end_marker_offset = file_size - 2;
        return 0;
      }
      print_err("%s: %s has trailing bytes after the end marker\n", program_name, display_text(path, 0).c_str());
      free_archive_index(index);
      return -1;
    }
    if (rc != 0) {
      print_err("%s: %s is truncated or has a corrupt entry header\n", program_name, display_text(path, 0).c_str());
      free_archive_index(index);
      return -1;
    }

    const uint64_t name_len = std::strlen(info.name);
    IndexEntry entry;
    entry.name = info.name;
    entry.offset = offset;
    entry.span = ENTRY_HEADER_SIZE + name_len + info.stored_size;
    entry.passthrough = (info.flags & ENTRY_FLAG_PASSTHROUGH) ? 1 : 0;
    append_entry(index, entry);

    // Skip the stored bytes.  Past the end of the file is allowed here (the
    // next header read then finds nothing); a target beyond the largest file
    // position is not.
    const int64_t here = ftello(f);
    if (here < 0 || info.stored_size > static_cast<uint64_t>(INT64_MAX - here) ||
        fseeko(f, static_cast<off_t>(here + static_cast<int64_t>(info.stored_size)), SEEK_SET) != 0) {
      print_err("%s: %s is truncated\n", program_name, display_text(path, 0).c_str());
      free_archive_index(index);
      return -1;
    }
  }
}

void free_archive_index(ArchiveIndex* index) {
  for (uint64_t i = 0; i < index->count; ++i) std::free(index->entries[i].name);
  std::free(index->entries);
  *index = ArchiveIndex{};
}

int copy_bytes(FILE* in, FILE* out, uint64_t count) {
  if (count == 0) return 0;
  uint8_t buffer[copy_chunk];
  while (count > 0) {
    size_t want = count < copy_chunk ? static_cast<size_t>(count) : copy_chunk;
    size_t got = std::fread(buffer, 1, want, in);
    if (got == 0) return -1;
    if (std::fwrite(buffer, 1, got, out) != got) return -1;
    count -= got;
  }
  return 0;
}
