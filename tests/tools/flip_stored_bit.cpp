// Inverts chosen bits of one entry's stored bytes in place, to put bit
// errors into an archive at known positions: flip_stored_bit ARCHIVE NAME
// BYTE:BIT...  (BYTE counts from the entry's first stored byte, BIT 0 is the
// most significant bit of that byte).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/checksum.h"
#include "archive/format.h"
#include "archive/scan.h"
#include "archive/support.h"

// Locates the entry through a scan of the archive, then reads, inverts and rewrites one byte per
// BYTE:BIT argument, changing nothing else in the file. Exits with 1 for bad arguments or an
// unknown entry, 2 for a file error and 3 when the scan fails.
int main(int argc, char** argv) {
  program_name = "flip_stored_bit";
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <archive.kesto> <entry name> <byte>:<bit>...\n", argv[0]);
    return 1;
  }
  crc32_init();
  int version = 0;
  uint32_t info_word = 0;
  int64_t length = 0;
  int64_t end_marker = 0;
  ArchiveIndex index{};
  if (scan_archive(argv[1], &version, &info_word, &length, &index, &end_marker) != 0) return 3;
  const IndexEntry* entry = nullptr;
  // No break on a match, so the last of several entries with the same name is used.
  for (uint64_t i = 0; i < index.count; ++i)
    if (std::strcmp(index.entries[i].name, argv[2]) == 0) entry = &index.entries[i];
  if (entry == nullptr) {
    std::fprintf(stderr, "%s: no entry %s\n", argv[0], argv[2]);
    return 1;
  }
  const uint64_t stored_offset = static_cast<uint64_t>(entry->offset) + ENTRY_HEADER_SIZE +
                                 std::strlen(entry->name);
  // The span counts header and name too, so both come off to leave the bound for BYTE.
  const uint64_t stored_size = entry->span - ENTRY_HEADER_SIZE - std::strlen(entry->name);
  FILE* f = std::fopen(argv[1], "r+b");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  int status = 0;
  // Flips made before a bad argument stay in the file, and naming the same bit twice restores it.
  for (int i = 3; i < argc && status == 0; ++i) {
    unsigned long long byte = 0;
    unsigned bit = 0;
    if (std::sscanf(argv[i], "%llu:%u", &byte, &bit) != 2 || bit > 7 || byte >= stored_size) {
      std::fprintf(stderr, "%s: %s: want <byte>:<bit> inside the %llu stored bytes\n", argv[0],
                   argv[i], static_cast<unsigned long long>(stored_size));
      status = 1;
      break;
    }
    const long long at = static_cast<long long>(stored_offset + byte);
    unsigned char c = 0;
    if (fseeko(f, at, SEEK_SET) != 0 || std::fread(&c, 1, 1, f) != 1) status = 2;
    // Bit 0 gives mask 0x80 and bit 7 gives 0x01.
    c ^= static_cast<unsigned char>(0x80u >> bit);
    // The read moved the position one byte on, and a stream needs a seek between reading and
    // writing.
    if (status == 0 && (fseeko(f, at, SEEK_SET) != 0 || std::fwrite(&c, 1, 1, f) != 1)) status = 2;
    if (status == 0)
      std::printf("  flipped bit %u of stored byte %llu of %s (file offset %lld)\n", bit, byte,
                  argv[2], at);
  }
  // Buffered writes may fail only here, at the final flush.
  if (std::fclose(f) != 0 && status == 0) status = 2;
  free_archive_index(&index);
  return status;
}
