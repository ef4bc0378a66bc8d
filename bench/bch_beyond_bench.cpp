// Cost of decoding beyond t: bch_blob_candidates on a blob in which one
// codeword carries t + 1 bit errors, and the trial-flip searches
// bch_list_decode_single and bch_list_decode_pair on full codewords of
// m >= 13 with t + 1 (single) and t + 2 (pair) errors, without suspects, so
// that the sweeps run.  The clean decode of the same blob is the baseline.
// Usage: bch_beyond_bench [blob MiB, default 4]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/timing.h"
#include "bch/candidates.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/list_decode.h"

namespace {

using bench::Clock;
using bench::seconds_since;
using bench::time_per_run;
using Bytes = std::vector<uint8_t>;

// Bit q counts from the most significant bit of byte 0: q = 10 gives byte 1 and mask 0x80 >> 2 =
// 0x20. Flipping the same bit twice restores it.
void flip(uint8_t* b, uint64_t q) { b[q / 8] ^= static_cast<uint8_t>(0x80u >> (q % 8)); }

// Inverts `count` distinct random bits of the codeword (s data bytes at cw)
// until the ordinary decoder refuses it.
void damage_beyond_t(uint8_t* cw, uint64_t s, const BchPoly* p, int count, std::mt19937_64& rng) {
  // N covers the data bits and the parity_bits that follow, so when the parity does not fill its
  // last byte, the unused low bits there are never hit.
  const uint64_t N = 8 * s + p->parity_bits, size = s + bch_parity_bytes(p);
  Bytes out(s + 1), orig(cw, cw + size);
  // More than t errors can bring the word within t of a different codeword, which the decoder
  // would then accept. Such a draw is useless here, so each round starts again from the saved
  // codeword with new positions.
  for (;;) {
    std::copy(orig.begin(), orig.end(), cw);
    std::vector<uint64_t> used;
    // Positions must be distinct, since a repeated one would undo its own flip and leave fewer
    // errors than asked for. The loop ends only if count is at most N.
    while (static_cast<int>(used.size()) < count) {
      const uint64_t q = rng() % N;
      bool seen = false;
      for (uint64_t u : used) seen |= u == q;
      if (!seen) {
        used.push_back(q);
        flip(cw, q);
      }
    }
    // A nonzero result means the decoder refused the word, and cw is left in that damaged state
    // for the caller.
    if (bch_decode_codeword(cw, size, s, p, out.data(), nullptr) != 0) return;
  }
}

void bench_blob_candidates(uint64_t L, std::mt19937_64& rng) {
  std::printf("bch_blob_candidates: blob of %llu bytes, one codeword (the middle one) at t + 1 errors\n",
              static_cast<unsigned long long>(L));
  std::printf("%-6s %3s %3s %8s %7s %6s %12s %18s\n", "code", "m", "t", "k", "chunks", "found",
              "ms/call", "clean decode ms");
  Bytes data(L);
  for (auto& x : data) x = static_cast<uint8_t>(rng());
  for (uint16_t id : {0x000b, 0x001a, 0x002c, 0x0050, 0x0052}) {
    const BchPoly* p = bch_poly_by_id(id);
    // The chunk count rounds up: L = 10 with k = 4 gives (10 + 3) / 4 = 3 chunks, the last holding
    // 2 bytes.
    const uint64_t k = bch_data_bytes(p), chunks = (L + k - 1) / k;
    const uint64_t cw = k + bch_parity_bytes(p), mid = chunks / 2;
    Bytes blob(bch_encoded_size(L, p));
    if (bch_encode_blob(data.data(), L, p, blob.data()) != blob.size()) {
      std::printf("%04x encode failed\n", id);
      continue;
    }
    Bytes plain(L);
    // The baseline has to be timed before damage_beyond_t below, which changes the blob in place.
    const double clean = time_per_run(
        [&] { bch_decode_blob(blob.data(), blob.size(), L, p, plain.data(), nullptr); }, 0.5);
    // The middle chunk is also the last one when there are only one or two chunks, and may then be
    // shorter than k. Its offset is still mid * cw, because every codeword before it is full.
    const uint64_t s = std::min(k, L - mid * k);
    damage_beyond_t(blob.data() + mid * cw, s, p, p->t + 1, rng);
    Bytes out(BCH_MAX_CANDIDATES * L);
    int found = 0;
    // Each run overwrites found, so the table shows the count from the last run.
    const double sec = time_per_run(
        [&] { found = bch_blob_candidates(blob.data(), blob.size(), L, p, out.data(), 16); }, 1.0);
    std::printf("%04x %3u %3u %8llu %7llu %6d %12.3f %18.3f\n", id, p->m, p->t,
                static_cast<unsigned long long>(k), static_cast<unsigned long long>(chunks), found,
                sec * 1e3, clean * 1e3);
  }
}

using Search = int (*)(const uint8_t*, uint64_t, uint64_t, const BchPoly*, uint8_t*, int32_t,
                       const uint64_t*, int32_t, BchTrialStats*, double);

void bench_list_decode(std::mt19937_64& rng) {
  std::printf("\ntrial-flip searches on one full codeword, no suspects, capacity 64, no deadline\n");
  std::printf("%-6s %-6s %3s %3s %7s %6s %9s %8s %7s %5s %10s %12s\n", "search", "code", "m", "t",
              "N", "errors", "trials", "split", "decoded", "cands", "seconds", "us/trial");
  struct Run {
    const char* name;
    Search search;
    int extra;  // errors beyond t
  };
  // The extra errors match the search: flipping one right bit brings t + 1 errors down to t, and
  // flipping two right bits does the same for t + 2, which ordinary decoding can then correct.
  const Run runs[] = {{"single", bch_list_decode_single, 1}, {"pair", bch_list_decode_pair, 2}};
  for (const Run& r : runs) {
    for (uint16_t id : {0x0018, 0x0019, 0x001a, 0x002a, 0x002c}) {  // m = 13 and 16
      const BchPoly* p = bch_poly_by_id(id);
      const uint64_t s = bch_data_bytes(p), N = 8 * s + p->parity_bits;
      Bytes data(s);
      for (auto& x : data) x = static_cast<uint8_t>(rng());
      Bytes cw(s + bch_parity_bytes(p));
      bch_encode_codeword(data.data(), s, p, cw.data());
      damage_beyond_t(cw.data(), s, p, p->t + r.extra, rng);
      // Room for 64 candidates of s bytes each, matching the capacity passed to the search.
      Bytes out(64 * s);
      BchTrialStats st{};
      const auto start = Clock::now();
      // The search is timed over a single call, so that st holds the counts of exactly the run
      // that sec measures. The null list with length 0 means no suspects, and -1.0 means no
      // deadline.
      const int n = r.search(cw.data(), cw.size(), s, p, out.data(), 64, nullptr, 0, &st, -1.0);
      const double sec = seconds_since(start);
      std::printf("%-6s %04x %3u %3u %7llu %6d %9d %8d %7d %5d %10.3f %12.3f\n", r.name, id, p->m,
                  p->t, static_cast<unsigned long long>(N), p->t + r.extra, st.trials,
                  st.split_locators, st.decoded, n, sec, st.trials ? sec * 1e6 / st.trials : 0.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
  // The fixed seed feeds both benchmarks in turn, so the same blob size gives the same data and
  // error positions on every run.
  std::mt19937_64 rng(7);
  bench_blob_candidates((mib ? mib : 1) << 20, rng);
  bench_list_decode(rng);
  return 0;
}
