// Throughput of the BCH codec: blob encode and clean decode in MB/s, and the
// time to decode one full codeword with 1 and with t bit errors, for a few
// telling codes.  Usage: bch_codec_bench [blob MiB, default 8]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "bench/timing.h"
#include "bch/decoder.h"
#include "bch/encoder.h"

namespace {

using bench::Clock;
using bench::seconds_since;
using bench::time_per_run;

// Bits are numbered from the most significant bit of each byte, so q = 8 is mask 0x80 in byte 1.
void flip(std::vector<uint8_t>& b, uint64_t q) { b[q / 8] ^= static_cast<uint8_t>(0x80u >> (q % 8)); }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8;
  // Zero, or an argument that is not a number, falls back to 1 MiB, so the rates below never
  // divide an empty blob.
  const uint64_t L = (mib ? mib : 1) << 20;
  std::mt19937_64 rng(1);
  std::vector<uint8_t> data(L);
  for (auto& x : data) x = static_cast<uint8_t>(rng());

  std::printf("blob of %llu MiB, software path\n", static_cast<unsigned long long>(L >> 20));
  std::printf("%-6s %3s %3s %8s %12s %12s %14s %14s\n", "code", "m", "t", "k", "encode MB/s",
              "decode MB/s", "1 error ms", "t errors ms");
  int failures = 0;
  for (uint16_t id : {0x0001, 0x000b, 0x0050, 0x0052}) {
    const BchPoly* p = bch_poly_by_id(id);
    const uint64_t size = bch_encoded_size(L, p);
    std::vector<uint8_t> blob(size), out(L);
    const double enc_s = time_per_run(
        [&] {
          // The return value is checked inside the timed call, so a failed encode is counted and
          // cannot pass as a fast one.
          if (bch_encode_blob(data.data(), L, p, blob.data()) != size) ++failures;
        },
        1.0);
    const double dec_s = time_per_run(
        [&] {
          int32_t total = 0;
          // The blob is undamaged, so any corrected bit in total counts as a failure just like a
          // refused decode.
          if (bch_decode_blob(blob.data(), size, L, p, out.data(), &total) != 0 || total != 0)
            ++failures;
        },
        1.0);
    // Compared once, outside the timing, and so on the output of the last decode.
    if (out != data) ++failures;

    // One full codeword: k data bytes and its parity.
    const uint64_t k = bch_data_bytes(p);
    // Error positions are drawn from data and parity bits alike, leaving out any padding after the
    // last parity bit.
    const uint64_t nbits = 8 * k + p->parity_bits;
    std::vector<uint8_t> chunk(data.begin(), data.begin() + static_cast<long>(std::min(k, L)));
    std::vector<uint8_t> cw(chunk.size() + bch_parity_bytes(p)), dec(chunk.size());
    bch_encode_codeword(chunk.data(), chunk.size(), p, cw.data());
    double err_ms[2];
    for (int pass = 0; pass < 2; ++pass) {
      const int weight = pass == 0 ? 1 : p->t;
      // A set drops repeated positions, so the loop below ends with exactly weight different bits
      // to flip.
      std::set<uint64_t> where;
      while (static_cast<int>(where.size()) < weight) where.insert(rng() % nbits);
      std::vector<uint8_t> bad = cw;
      for (uint64_t q : where) flip(bad, q);
      // The factor 1e3 turns seconds per run into milliseconds.
      err_ms[pass] = 1e3 * time_per_run(
                               [&] {
                                 int32_t count = 0;
                                 // With at most t errors the decoder must succeed and report
                                 // exactly weight corrections. The same damaged copy is decoded in
                                 // every run.
                                 if (bch_decode_codeword(bad.data(), bad.size(), chunk.size(), p,
                                                         dec.data(), &count) != 0 ||
                                     count != weight)
                                   ++failures;
                               },
                               0.5);
    }
    std::printf("0x%04x %3u %3u %8llu %12.1f %12.1f %14.3f %14.3f\n", id, p->m, p->t,
                static_cast<unsigned long long>(k), L / enc_s / 1e6, L / dec_s / 1e6, err_ms[0],
                err_ms[1]);
    // Flushing shows each row as soon as it is measured, even when the output goes to a pipe or
    // file.
    std::fflush(stdout);
  }
  // The smallest code pinned for a whole blob, one codeword call per chunk:
  // every call builds its own encoder, which the blob functions build once.
  {
    const BchPoly* p = bch_poly_by_id(0x0001);
    const uint64_t k = bch_data_bytes(p), pb = bch_parity_bytes(p);
    const uint64_t size = bch_encoded_size(L, p);
    std::vector<uint8_t> blob(size), out(L);
    auto per_codeword_encode = [&] {
      // Data advances by k and the blob by k + pb. With L = 10, k = 4 and pb = 2, done takes 0, 4,
      // 8 and pos 0, 6, 12, and the last chunk has 2 bytes.
      for (uint64_t done = 0, pos = 0; done < L; done += k, pos += k + pb)
        bch_encode_codeword(data.data() + done, std::min(k, L - done), p, blob.data() + pos);
    };
    auto per_codeword_decode = [&] {
      for (uint64_t done = 0, pos = 0; done < L; done += k, pos += k + pb) {
        const uint64_t s = std::min(k, L - done);
        // Parity directly follows the data even in a short last chunk, so the codeword length is s
        // + pb and not k + pb.
        if (bch_decode_codeword(blob.data() + pos, s + pb, s, p, out.data() + done, nullptr) != 0)
          ++failures;
      }
    };
    // Encoding must be timed first, because it fills the blob that the decode below reads.
    const double enc_s = time_per_run(per_codeword_encode, 1.0);
    const double dec_s = time_per_run(per_codeword_decode, 1.0);
    if (out != data) ++failures;
    std::printf("0x0001 codeword by codeword: encode %.1f MB/s, clean decode %.1f MB/s\n",
                L / enc_s / 1e6, L / dec_s / 1e6);
  }
  // Failures are only reported here; the exit status stays 0.
  if (failures) std::printf("note: %d runs did not round-trip\n", failures);
  return 0;
}
