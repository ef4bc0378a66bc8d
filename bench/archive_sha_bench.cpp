// SHA-256 throughput of the two block functions, the portable code and the
// CPU's SHA extensions, over one buffer.  Usage: archive_sha_bench [MiB, default 64]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "archive/checksum.h"

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  // A size of 0, which strtoull also returns for text that is not a number, becomes 1 MiB, so the
  // buffer is never empty.
  std::vector<uint8_t> buf((mib ? mib : 1) << 20);
  uint32_t x = 1;
  for (auto& b : buf) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    b = static_cast<uint8_t>(x >> 24);
  }
  std::printf("SHA-256 over %llu MiB\n", static_cast<unsigned long long>(buf.size() >> 20));
  for (bool hw : {false, true}) {
    if (sha256_use_hardware(hw) != 0) {
      std::printf("%-10s not supported by this CPU\n", "hardware");
      continue;
    }
    uint8_t d[32];
    const auto start = std::chrono::steady_clock::now();
    int runs = 0;
    double s = 0;
    // The test comes after the body, so a buffer that takes over a second is still hashed once.
    do {
      sha256_buffer(buf.data(), buf.size(), d);
      ++runs;
      s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (s < 1.0);
    // Both passes hash the same bytes, so their digest prefixes should agree.
    std::printf("%-10s %8.1f MB/s  (digest starts %02x%02x%02x%02x)\n", hw ? "hardware" : "portable",
                static_cast<double>(buf.size()) * runs / s / 1e6, d[0], d[1], d[2], d[3]);
  }
  return 0;
}
