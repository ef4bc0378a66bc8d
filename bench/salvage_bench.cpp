// The salvage scan on a real archive: a copy with one aligned 4 KiB block
// zeroed over an entry header, as a disk loses a sector.  Prints the block,
// the time of the index scan of the intact archive, the time of the salvage
// scan of the damaged copy (the walk up to the damage, the search, the walk
// after it), and the raw search rate over bytes where nothing resynchronises
// (random bytes the size of the archive, the worst case: every position is
// looked at and none is taken).
//
//   salvage_bench ARCHIVE DAMAGED_COPY [ENTRY]
//
// ENTRY picks the entry whose header is hit (default: the middle one).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/checksum.h"
#include "archive/salvage.h"
#include "archive/scan.h"
#include "archive/support.h"
#include "bench/timing.h"

namespace {

bool copy_file(const char* from, const char* to) {
  const int in = open(from, O_RDONLY);
  const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) return false;
  std::vector<char> buffer(1 << 20);
  ssize_t n;
  while ((n = read(in, buffer.data(), buffer.size())) > 0)
    if (write(out, buffer.data(), static_cast<size_t>(n)) != n) return false;
  close(in);
  return close(out) == 0 && n == 0;
}

double salvage_seconds(const char* path, uint64_t* entries, size_t* spans, int* rc) {
  const int fd = open(path, O_RDONLY);
  ArchiveIndex index{};
  std::vector<DamagedSpan> damaged;
  const auto start = bench::Clock::now();
  *rc = salvage_archive(fd, {}, &index, &damaged);
  const double s = bench::seconds_since(start);
  *entries = index.count;
  *spans = damaged.size();
  free_archive_index(&index);
  close(fd);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE DAMAGED_COPY [ENTRY]\n", argv[0]);
    return 1;
  }
  program_name = "salvage_bench";
  crc32_init();
  int version = 0;
  uint32_t info = 0;
  int64_t length = 0, end = 0;
  ArchiveIndex index{};
  auto start = bench::Clock::now();
  if (scan_archive(argv[1], &version, &info, &length, &index, &end) != 0 || index.count < 2) return 1;
  const double scan_s = bench::seconds_since(start);
  const uint64_t pick = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : index.count / 2;
  if (pick >= index.count) return 1;
  const int64_t header = index.entries[pick].offset;
  const int64_t block = header / 4096 * 4096;
  const uint64_t entries = index.count;
  free_archive_index(&index);

  if (!copy_file(argv[1], argv[2])) return 1;
  const int fd = open(argv[2], O_WRONLY);
  const std::vector<uint8_t> zeros(4096, 0);
  const size_t n = static_cast<size_t>(std::min<int64_t>(4096, length - block));
  if (fd < 0 || pwrite(fd, zeros.data(), n, block) != static_cast<ssize_t>(n) || close(fd) != 0) return 1;

  uint64_t kept = 0;
  size_t spans = 0;
  int rc = 0;
  const double salvage_s = salvage_seconds(argv[2], &kept, &spans, &rc);
  std::printf("archive: %lld bytes, %llu entries; zeroed block %lld..%lld over the header of entry %llu at %lld\n",
              static_cast<long long>(length), static_cast<unsigned long long>(entries),
              static_cast<long long>(block), static_cast<long long>(block + static_cast<int64_t>(n)),
              static_cast<unsigned long long>(pick), static_cast<long long>(header));
  std::printf("index scan, intact:     %8.3f s\n", scan_s);
  std::printf("salvage scan, damaged:  %8.3f s  (status %d, %llu entries kept, %zu damaged span(s))\n", salvage_s,
              rc, static_cast<unsigned long long>(kept), spans);

  // The worst case: random bytes, searched to the end without a resynchronisation.
  const std::string worst = std::string(argv[2]) + ".random";
  {
    std::mt19937_64 rng(14);
    const int w = open(worst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint64_t> piece(1 << 17);
    for (int64_t done = 0; done < length;) {
      for (uint64_t& v : piece) v = rng();
      const size_t bytes = static_cast<size_t>(std::min<int64_t>(length - done, piece.size() * 8));
      if (write(w, piece.data(), bytes) != static_cast<ssize_t>(bytes)) return 1;
      done += static_cast<int64_t>(bytes);
    }
    close(w);
  }
  const double worst_s = salvage_seconds(worst.c_str(), &kept, &spans, &rc);
  std::printf("search over %lld random bytes: %8.3f s, %.0f MB/s (status %d)\n", static_cast<long long>(length),
              worst_s, static_cast<double>(length) / 1e6 / worst_s, rc);
  // Zeros stop the skip at every byte; the name length then rejects each.
  if (truncate(worst.c_str(), 0) != 0 || truncate(worst.c_str(), length) != 0) return 1;
  const double zeros_s = salvage_seconds(worst.c_str(), &kept, &spans, &rc);
  unlink(worst.c_str());
  std::printf("search over %lld zero bytes:   %8.3f s, %.0f MB/s (status %d)\n", static_cast<long long>(length),
              zeros_s, static_cast<double>(length) / 1e6 / zeros_s, rc);
  return 0;
}
