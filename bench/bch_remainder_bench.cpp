// Throughput of the BCH remainder on one core, per code and per path: the
// parity of every chunk of a buffer (the encoder's work) and the remainder of
// every stored codeword of its protected form (the clean decode's work), in
// GB/s of data bytes, each with its ratio to the byte-table walk measured in
// the same run; then the same two through the bulk functions that blobs use
// (bch_remainder_encode_chunks over the full chunks, bch_remainder_strip_clean
// over the stored codewords).  Then a summary per t over the codes with
// m >= 10, and whole
// blobs through bch_encode_blob / bch_decode_blob on the automatic path,
// including the pinned small-k code 0x0001.
// Usage: bch_remainder_bench [buffer KiB, default 1024] [blob MiB, default 8; 0: none]
//                            [hex id ...: only these codes in the per-code table]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/remainder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best seconds per run over repeated batches lasting at least min_seconds in
// total; the best batch hides interruptions by other processes.
template <typename Fn>
double best_seconds(Fn fn, double min_seconds) {
  double best = 1e30, spent = 0;
  int runs_per_batch = 1;
  while (spent < min_seconds) {
    const auto start = Clock::now();
    for (int i = 0; i < runs_per_batch; ++i) fn();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    spent += s;
    best = std::min(best, s / runs_per_batch);
    if (s < min_seconds / 20) runs_per_batch *= 2;
  }
  return best;
}

struct EncoderDeleter {
  void operator()(BchEncoder* e) const { bch_encoder_free(e); }
};

struct Figures {
  double enc[BCH_REMAINDER_PATH_COUNT] = {};  // GB/s, 0 = not supported
  double dec[BCH_REMAINDER_PATH_COUNT] = {};
  double bulk_enc[BCH_REMAINDER_PATH_COUNT] = {};  // over the full chunks only
  double bulk_dec[BCH_REMAINDER_PATH_COUNT] = {};
};

volatile uint8_t g_sink;

Figures measure(const BchPoly* poly, const std::vector<uint8_t>& data) {
  Figures f;
  std::unique_ptr<BchEncoder, EncoderDeleter> enc(bch_encoder_new(poly));
  const uint64_t L = data.size(), k = bch_data_bytes(poly), pb = bch_parity_bytes(poly);
  std::vector<uint8_t> blob(bch_encoded_size(L, poly));
  bch_remainder_select(BCH_REMAINDER_AUTO);
  bch_encode_blob(data.data(), L, poly, blob.data());
  std::vector<uint8_t> reg(pb);
  for (int path = 0; path < BCH_REMAINDER_PATH_COUNT; ++path) {
    if (bch_remainder_select(path) != 0) continue;
    const double budget = path == BCH_REMAINDER_TABLE ? 0.05 : 0.15;
    const double es = best_seconds(
        [&] {
          for (uint64_t done = 0; done < L; done += k) {
            bch_remainder_parity(data.data() + done, std::min(k, L - done), enc.get(), reg.data());
            g_sink = reg[0];
          }
        },
        budget);
    const double ds = best_seconds(
        [&] {
          uint8_t any = 0;
          for (uint64_t done = 0, pos = 0; done < L; done += k, pos += k + pb) {
            const uint64_t s = std::min(k, L - done);
            bch_codeword_remainder(blob.data() + pos, s, blob.data() + pos + s, enc.get(), reg.data());
            for (uint8_t b : reg) any |= b;
          }
          g_sink = any;
          if (any) std::printf("note: poly %04x: a clean codeword gave a nonzero remainder\n", poly->id);
        },
        budget);
    f.enc[path] = L / es / 1e9;
    f.dec[path] = L / ds / 1e9;
    const uint64_t full = L / k;
    if (full == 0) continue;
    std::vector<uint8_t> coded(full * (k + pb)), plain(full * k);
    const double bes = best_seconds(
        [&] {
          bch_remainder_encode_chunks(data.data(), full, enc.get(), coded.data());
          g_sink = coded[k];
        },
        budget);
    if (!std::equal(coded.begin(), coded.end(), blob.begin()))
      std::printf("note: poly %04x: bulk encoding differs from the blob\n", poly->id);
    const bool strips = k + pb <= BCH_REMAINDER_BULK_BYTES;
    const double bds = best_seconds(
        [&] {
          if (strips && bch_remainder_strip_clean(blob.data(), full, enc.get(), plain.data()) != full)
            std::printf("note: poly %04x: bulk stripping stopped early\n", poly->id);
          g_sink = plain[0];
        },
        strips ? budget : 0);
    f.bulk_enc[path] = full * k / bes / 1e9;
    f.bulk_dec[path] = strips ? full * k / bds / 1e9 : 0;
  }
  bch_remainder_select(BCH_REMAINDER_AUTO);
  return f;
}

void print_row(const char* what, const double* g) {
  std::printf("  %-6s", what);
  for (int p = 0; p < BCH_REMAINDER_PATH_COUNT; ++p) {
    if (g[p] == 0)
      std::printf(" %8s %6s", "-", "");
    else
      std::printf(" %8.3f %5.1fx", g[p], g[p] / g[BCH_REMAINDER_TABLE]);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t kib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t blob_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  std::mt19937_64 rng(1);
  std::vector<uint8_t> data((kib ? kib : 1) << 10);
  for (auto& x : data) x = static_cast<uint8_t>(rng());

  std::printf("remainder over a %llu KiB buffer cut into chunks of k bytes, one core, GB/s of data "
              "(ratio to the table walk)\n",
              static_cast<unsigned long long>(data.size() >> 10));
  std::printf("automatic path: %s\n", bch_remainder_path_name(bch_remainder_active()));
  std::printf("%-20s", "code");
  for (int p = 0; p < BCH_REMAINDER_PATH_COUNT; ++p) std::printf(" %15s", bch_remainder_path_name(p));
  std::printf("\n");

  // Worst and m = 22 figures of the automatic path per t, over m >= 10.
  const unsigned ts[] = {1, 2, 4, 8, 16, 32};
  double worst_enc[6], worst_dec[6], at22_enc[6] = {}, at22_dec[6] = {}, worst_ratio[6];
  uint16_t worst_id[6] = {};
  // Worst bulk figures (decode: codes that strip in bulk), and their code.
  double worst_bulk[6];
  uint16_t worst_bulk_id[6] = {};
  std::fill(std::begin(worst_bulk), std::end(worst_bulk), 1e30);
  std::fill(std::begin(worst_enc), std::end(worst_enc), 1e30);
  std::fill(std::begin(worst_dec), std::end(worst_dec), 1e30);
  std::fill(std::begin(worst_ratio), std::end(worst_ratio), 1e30);
  const int best = bch_remainder_active();
  std::vector<uint16_t> only;
  for (int i = 3; i < argc; ++i) only.push_back(static_cast<uint16_t>(std::strtoul(argv[i], nullptr, 16)));
  for (const BchPoly& poly : PolyRegistry) {
    if (!only.empty() && std::find(only.begin(), only.end(), poly.id) == only.end()) continue;
    const Figures f = measure(&poly, data);
    std::printf("%04x m=%2u t=%2u k=%6u\n", poly.id, poly.m, poly.t, bch_data_bytes(&poly));
    print_row("encode", f.enc);
    print_row("decode", f.dec);
    if (f.bulk_enc[BCH_REMAINDER_TABLE] > 0) print_row("bulk-e", f.bulk_enc);
    if (f.bulk_dec[BCH_REMAINDER_TABLE] > 0) print_row("bulk-d", f.bulk_dec);
    std::fflush(stdout);
    const int ti = static_cast<int>(std::find(std::begin(ts), std::end(ts), poly.t) - std::begin(ts));
    if (poly.m < 10) continue;
    const double e = f.enc[best], d = f.dec[best];
    if (std::min(e, d) < std::min(worst_enc[ti], worst_dec[ti])) worst_id[ti] = poly.id;
    worst_enc[ti] = std::min(worst_enc[ti], e);
    worst_dec[ti] = std::min(worst_dec[ti], d);
    worst_ratio[ti] = std::min({worst_ratio[ti], e / f.enc[BCH_REMAINDER_TABLE],
                                d / f.dec[BCH_REMAINDER_TABLE]});
    for (double b : {f.bulk_enc[best], f.bulk_dec[best]})
      if (b > 0 && b < worst_bulk[ti]) {
        worst_bulk[ti] = b;
        worst_bulk_id[ti] = poly.id;
      }
    if (poly.m == 22) {
      at22_enc[ti] = e;
      at22_dec[ti] = d;
    }
  }

  std::printf("\nsummary, path %s, codes with m >= 10\n", bch_remainder_path_name(best));
  std::printf("%4s %12s %12s %12s %12s %10s %8s %10s %10s\n", "t", "m=22 enc", "m=22 dec",
              "worst enc", "worst dec", "worst code", "ratio", "worst bulk", "bulk code");
  for (int i = 0; i < 6; ++i) {
    if (worst_id[i] == 0) continue;  // no code of this t was measured
    std::printf("%4u %12.2f %12.2f %12.2f %12.2f %10.4x %7.1fx %10.2f %10.4x\n", ts[i],
                at22_enc[i], at22_dec[i], worst_enc[i], worst_dec[i], worst_id[i], worst_ratio[i],
                worst_bulk[i], worst_bulk_id[i]);
  }

  // Whole blobs, automatic path.
  if (blob_mib == 0) return 0;
  const uint64_t L = blob_mib << 20;
  std::vector<uint8_t> big(L);
  for (auto& x : big) x = static_cast<uint8_t>(rng());
  std::printf("\nblobs of %llu MiB through bch_encode_blob / bch_decode_blob (clean), GB/s\n",
              static_cast<unsigned long long>(L >> 20));
  for (uint16_t id : {0x0001, 0x0003, 0x004d, 0x004f, 0x0050, 0x0051, 0x0052}) {
    const BchPoly* p = bch_poly_by_id(id);
    const uint64_t size = bch_encoded_size(L, p);
    std::vector<uint8_t> blob(size), out(L);
    int bad = 0;
    const double es = best_seconds(
        [&] {
          if (bch_encode_blob(big.data(), L, p, blob.data()) != size) ++bad;
        },
        0.5);
    const double ds = best_seconds(
        [&] {
          int32_t total = 0;
          if (bch_decode_blob(blob.data(), size, L, p, out.data(), &total) != 0 || total != 0) ++bad;
        },
        0.5);
    if (out != big) ++bad;
    std::printf("%04x m=%2u t=%2u k=%6u  encode %7.3f  decode %7.3f%s\n", id, p->m, p->t,
                bch_data_bytes(p), L / es / 1e9, L / ds / 1e9, bad ? "  (did not round-trip)" : "");
    std::fflush(stdout);
  }
  return 0;
}
