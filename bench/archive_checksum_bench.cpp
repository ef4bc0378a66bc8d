// Throughput of the archive container's byte-level work: CRC-32, CRC-16 and
// SHA-256 over a 64 MiB buffer, lzip compression at a few levels and
// decompression, and a scan over an archive of many small entries.  Prints
// one figure per line; no pass/fail.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/checksum.h"
#include "archive/compress.h"
#include "archive/format.h"
#include "archive/scan.h"

namespace {

double now() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Best of `reps` runs, in seconds.
template <typename F>
double best_of(int reps, F f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    double t0 = now();
    f();
    double t = now() - t0;
    if (t < best) best = t;
  }
  return best;
}

std::vector<uint8_t> sample(size_t size) {
  std::vector<uint8_t> b(size);
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Mostly text-like with some noise, so compression has something to do.
    b[i] = (i / 4096) % 4 == 0 ? static_cast<uint8_t>(x >> 24)
                               : static_cast<uint8_t>("lorem ipsum dolor sit amet, "[(i * 7 / 3) % 28]);
  }
  return b;
}

}  // namespace

int main() {
  const size_t mib = 1u << 20;
  const std::vector<uint8_t> big = sample(64 * mib);
  volatile uint32_t sink = 0;

  crc32_init();
  crc16_init();
  double t = best_of(3, [&] { sink = sink + crc32_compute(big.data(), big.size()); });
  std::printf("crc32_compute      %8.1f MB/s\n", big.size() / t / 1e6);
  t = best_of(3, [&] { sink = sink + crc16_compute(big.data(), big.size()); });
  std::printf("crc16_compute      %8.1f MB/s\n", big.size() / t / 1e6);
  uint8_t digest[32];
  t = best_of(3, [&] {
    sha256_buffer(big.data(), big.size(), digest);
    sink = sink + digest[0];
  });
  std::printf("sha256_buffer      %8.1f MB/s\n", big.size() / t / 1e6);

  const std::vector<uint8_t> medium = sample(16 * mib);
  for (int level : {0, 1, 6, 9}) {
    uint8_t* member = nullptr;
    uint64_t member_size = 0;
    double tc = best_of(1, [&] {
      std::free(member);
      if (compress_blob(medium.data(), medium.size(), level, &member, &member_size) != 0) std::abort();
    });
    double td = best_of(3, [&] {
      uint8_t* out = nullptr;
      uint64_t out_size = 0;
      if (decompress_blob_limited(member, member_size, medium.size(), &out, &out_size) != 0) std::abort();
      std::free(out);
    });
    std::printf("level %d: compress %7.1f MB/s, decompress %7.1f MB/s, ratio %.3f\n", level,
                medium.size() / tc / 1e6, medium.size() / td / 1e6, double(member_size) / medium.size());
    std::free(member);
  }

  // A scan touches only headers and names, whatever the stored sizes are.
  char path[] = "/tmp/kesto-bench-scan-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  FILE* f = fdopen(fd, "w+b");
  const int entries = 100000;
  write_archive_header(f, 0, 5);
  std::vector<uint8_t> payload(100, 0x5a);
  for (int i = 0; i < entries; ++i) {
    std::string name = "dir/entry-" + std::to_string(i);
    EntryInfo info{};
    info.name = name.data();
    info.stored_size = payload.size();
    write_entry_header(f, &info);
    std::fwrite(payload.data(), 1, payload.size(), f);
  }
  std::fputc(0, f);
  std::fputc(0, f);
  std::fclose(f);
  t = best_of(3, [&] {
    int version = 0;
    uint32_t info = 0;
    int64_t length = 0, marker = 0;
    ArchiveIndex index{};
    if (scan_archive(path, &version, &info, &length, &index, &marker) != 0) std::abort();
    free_archive_index(&index);
  });
  std::printf("scan_archive       %8.0f entries/s (%d entries)\n", entries / t, entries);
  unlink(path);
  return static_cast<int>(sink & 0);
}
