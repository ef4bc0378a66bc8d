// Throughput of the streaming entry codec on one thread: MB/s of data
// through the encoder and the decoder at a few levels and protections, on
// text-like data (compressible) and random data (stored as is), fed in 1 MiB
// pieces.  Also the CRC-16 and SHA-256 that run along, for scale, and the
// lzip program's own figures on the same data where it is installed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/checksum.h"
#include "archive/entry_stream.h"
#include "bench/timing.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes make_data(size_t n, bool random) {
  Bytes b;
  b.reserve(n);
  uint64_t s = 88172645463325252ull;
  static const char* words[] = {"entry ", "codeword ", "parity ", "archive\n", "kesto ",
                                "0123 ", "static_cast<uint8_t>(x) ", "return 0;\n"};
  while (b.size() < n) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    if (random) {
      b.push_back(static_cast<uint8_t>(s >> 24));
    } else {
      const char* w = words[s % 8];
      b.insert(b.end(), w, w + std::strlen(w));
    }
  }
  b.resize(n);
  return b;
}

struct Encoded {
  Bytes stored;
  EntryEncodeResult result{};
};

Encoded encode(const Bytes& data, int level, EccRequest ecc) {
  for (;;) {
    Encoded e;
    EntryEncoderOwner enc(entry_encoder_open(level, ecc, data.size(), [&](const uint8_t* b, size_t n) {
      e.stored.insert(e.stored.end(), b, b + n);
      return 0;
    }));
    for (size_t at = 0; at < data.size(); at += 1 << 20)
      entry_encoder_write(enc.get(), data.data() + at, std::min<size_t>(1 << 20, data.size() - at));
    const int rc = entry_encoder_finish(enc.get(), &e.result);
    if (rc == ENTRY_STREAM_NOT_SHORTER) {
      level = 0;
      continue;
    }
    if (rc != 0) std::exit(1);
    return e;
  }
}

int decode(const Encoded& e) {
  EntryInfo info{};
  info.flags = static_cast<uint32_t>(e.result.effective_level);
  if (e.result.ecc_flag) info.flags = entry_with_poly_id(info.flags | ENTRY_FLAG_ECC, e.result.poly_id);
  info.data_size = e.result.data_size;
  info.stored_size = e.result.stored_size;
  info.blob_size = e.result.blob_size;
  std::memcpy(info.sha256, e.result.sha256, 32);
  info.crc16 = e.result.crc16;
  uint64_t sum = 0;
  EntryDecoderOwner dec(entry_decoder_open(&info, [&](const uint8_t* b, size_t n) {
    sum += b[0] + n;
    return 0;
  }));
  for (size_t at = 0; at < e.stored.size(); at += 1 << 20)
    entry_decoder_write(dec.get(), e.stored.data() + at, std::min<size_t>(1 << 20, e.stored.size() - at));
  EntryDecodeResult r{};
  entry_decoder_finish(dec.get(), &r);
  return r.outcome + static_cast<int>(sum & 0);
}

double mbps(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// The lzip program, one thread: lzip.lzip where it exists (plzip may own the
// name lzip), else lzip; null when neither is installed.
const char* lzip_program() {
  if (std::system("command -v lzip.lzip >/dev/null 2>&1") == 0) return "lzip.lzip";
  if (std::system("command -v lzip >/dev/null 2>&1") == 0) return "lzip";
  return nullptr;
}

// Seconds of one run of a shell command.
double time_command(const std::string& command) {
  const auto start = bench::Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return bench::seconds_since(start);
}

// The peer on the same data: compress to a member, decompress and test it.
void lzip_row(const char* lzip, const Bytes& data, int level, const char* kind) {
  char dir[] = "/tmp/entry_stream_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const std::string in = std::string(dir) + "/data", lz = in + ".lz";
  FILE* f = std::fopen(in.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  const std::string p = lzip;
  const double tc = time_command(p + " -" + std::to_string(level) + " -k -c " + in + " > " + lz);
  const double td = time_command(p + " -d -c " + lz + " > /dev/null");
  std::printf("%-6s %s -%d        compress %5.1f MB/s  -d -c %7.1f MB/s\n", kind, lzip, level,
              mbps(data.size(), tc), mbps(data.size(), td));
  std::remove(lz.c_str());
  std::remove(in.c_str());
  rmdir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64) << 20;
  std::printf("streaming entry codec, one thread, %zu MiB per run, 1 MiB pieces\n", size >> 20);
  for (bool random : {false, true}) {
    const Bytes data = make_data(size, random);
    {
      uint16_t crc = 0;
      const double t = bench::time_per_run([&] { crc ^= crc16_compute(data.data(), data.size()); }, 0.5);
      uint8_t d[32];
      const double s = bench::time_per_run([&] { sha256_buffer(data.data(), data.size(), d); }, 0.5);
      std::printf("%s data: CRC-16 %.0f MB/s, SHA-256 %.0f MB/s%s\n", random ? "random" : "text",
                  mbps(data.size(), t), mbps(data.size(), s), crc == 1 ? " " : "");
    }
    const struct {
      int level;
      int t;
    } rows[] = {{0, 0}, {0, 1}, {0, 8}, {0, 32}, {1, 1}, {6, 1}, {6, 8}, {9, 1}};
    for (const auto& row : rows) {
      if (random && row.level > 1) continue;  // stored as is after the compressor's try
      Encoded e;
      const double te = bench::time_per_run([&] { e = encode(data, row.level, {row.t, nullptr}); }, 1.0);
      int bad = 0;
      const double td = bench::time_per_run([&] { bad |= decode(e); }, 1.0);
      std::printf("%-6s level %d t=%-2d  encode %7.1f MB/s  decode %7.1f MB/s  ratio %.3f%s\n",
                  random ? "random" : "text", row.level, row.t, mbps(data.size(), te),
                  mbps(data.size(), td),
                  static_cast<double>(e.stored.size()) / static_cast<double>(data.size()),
                  bad ? "  (decode FAILED)" : "");
    }
  }
  const char* lzip = lzip_program();
  if (lzip != nullptr) {
    const Bytes text = make_data(size, false);
    for (int level : {1, 6, 9}) lzip_row(lzip, text, level, "text");
  }
  return 0;
}
