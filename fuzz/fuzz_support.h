// Shared pieces of the fuzz targets: a reader that takes typed values off the
// front of the fuzzer's input, bit distances between codewords, and the check
// macro that stops the run with a message when a property is broken.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <sanitizer/common_interface_defs.h>

// The message goes through the sanitizer's report channel, which libFuzzer
// keeps open when it silences the target's own standard error.
#define FUZZ_CHECK(cond, ...)                                                      \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      char fuzz_detail_[512];                                                      \
      std::snprintf(fuzz_detail_, sizeof fuzz_detail_, __VA_ARGS__);               \
      char fuzz_report_[768];                                                      \
      std::snprintf(fuzz_report_, sizeof fuzz_report_, "property broken at %s:%d: %s: %s", \
                    __FILE__, __LINE__, #cond, fuzz_detail_);                      \
      __sanitizer_report_error_summary(fuzz_report_);                              \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// A scratch directory made once per process ("kesto-TAG-XXXXXX"), on a
// memory file system where there is one, so that the sync at the end of
// every extraction costs nothing; removed at exit.
inline const std::string& scratch_dir(const char* tag) {
  // Never destroyed: the exit handler still needs it.
  static const std::string& dir = *new std::string([tag] {
    struct stat st;
    const std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string templ = base + "/kesto-" + tag + "-XXXXXX";
    const char* made = mkdtemp(templ.data());
    if (made == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return std::string(made);
  }());
  return dir;
}

// Takes values off the front of the input; past the end every value is 0.
struct Reader {
  const uint8_t* data;
  size_t size;

  uint8_t u8() {
    if (size == 0) return 0;
    const uint8_t v = *data++;
    --size;
    return v;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
  uint64_t u64() { return u32() | static_cast<uint64_t>(u32()) << 32; }
  // Up to n bytes (fewer when the input runs out).
  Bytes take(size_t n) {
    if (n > size) n = size;
    Bytes out(data, data + n);
    data += n;
    size -= n;
    return out;
  }
  Bytes rest() { return take(size); }
};

// Number of differing bits among the first `bits` bits (most significant bit
// of byte 0 first) of two buffers.
inline uint64_t bit_distance(const uint8_t* a, const uint8_t* b, uint64_t bits) {
  uint64_t d = 0;
  for (uint64_t i = 0; i < bits / 8; ++i) d += static_cast<uint64_t>(__builtin_popcount(a[i] ^ b[i]));
  if (bits % 8 != 0) {
    const uint8_t mask = static_cast<uint8_t>(0xff00u >> (bits % 8));
    d += static_cast<uint64_t>(__builtin_popcount((a[bits / 8] ^ b[bits / 8]) & mask));
  }
  return d;
}

// A copy of archive bytes in which every entry header along the chain gets
// the CRC-32 its first 76 bytes call for, so that mutated headers reach the
// checks behind the CRC.  The walk stops where the chain leaves the bytes.
inline Bytes with_header_crcs(const uint8_t* data, size_t size, uint32_t (*crc32)(const uint8_t*, uint64_t)) {
  Bytes b(data, data + size);
  uint64_t pos = 16;
  while (size >= 80 && pos <= size - 80) {
    uint8_t* h = b.data() + pos;
    const uint64_t name_len = h[0] | h[1] << 8;
    if (name_len == 0) break;
    const uint32_t crc = crc32(h, 76);
    for (int i = 0; i < 4; ++i) h[76 + i] = static_cast<uint8_t>(crc >> (8 * i));
    uint64_t stored = 0;
    for (int i = 7; i >= 0; --i) stored = stored << 8 | h[14 + i];
    const uint64_t next = pos + 80 + name_len;
    if (stored > size || next > size - stored) break;
    pos = next + stored;
  }
  return b;
}

}  // namespace fuzz
