// Time to decode one damaged full-length codeword, per repair path and error
// weight: the whole bch_decode_codeword call, and the repair alone (what
// follows a nonzero remainder: syndromes, locator, roots, re-check, copy
// out).  The clean decode of the same codeword is the remainder pass that
// every decode pays first.  Usage: bch_damaged_bench [min seconds per figure]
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
#include "bch/roots.h"

namespace {

// At least three runs, so that a single slow first call does not decide.
template <typename Fn>
double seconds_per_run(Fn fn, double min_seconds) {
  return bench::time_per_run(fn, min_seconds, 3);
}

const char* path_name(int path) {
  switch (path) {
    case BCH_REPAIR_REFERENCE:
      return "reference";
    case BCH_REPAIR_PORTABLE:
      return "portable";
    default:
      return "clmul";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double min_s = argc > 1 ? std::atof(argv[1]) : 0.3;
  std::mt19937_64 rng(1);
  int failures = 0;
  std::printf("%-6s %3s %3s %8s %6s %-10s %14s %14s\n", "code", "m", "t", "k", "errors", "path",
              "decode us", "repair us");
  for (uint16_t id : {0x002c, 0x0050, 0x0052}) {
    const BchPoly* p = bch_poly_by_id(id);
    const uint64_t k = bch_data_bytes(p);
    const uint64_t pb = bch_parity_bytes(p);
    const uint64_t nbits = 8 * k + p->parity_bits;
    std::vector<uint8_t> data(k), cw(k + pb), out(k), reg(pb);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    bch_encode_codeword(data.data(), k, p, cw.data());
    BchEncoder* enc = bch_encoder_new(p);
    const double clean_s = seconds_per_run(
        [&] {
          if (bch_decode_codeword(cw.data(), cw.size(), k, p, out.data(), nullptr) != 0) ++failures;
        },
        min_s);
    std::printf("%04x   %3u %3u %8llu %6d %-10s %14.1f %14s\n", id, p->m, p->t,
                static_cast<unsigned long long>(k), 0, "-", clean_s * 1e6, "-");
    std::vector<int> weights = {1, 2, 4};
    for (int w : {8, 16, 32})
      if (w <= p->t) weights.push_back(w);
    for (int w : weights) {
      std::set<uint64_t> where;
      while (static_cast<int>(where.size()) < w) where.insert(rng() % nbits);
      std::vector<uint8_t> bad = cw;
      for (uint64_t q : where) bad[q / 8] ^= static_cast<uint8_t>(0x80u >> (q % 8));
      bch_codeword_remainder(bad.data(), k, bad.data() + k, enc, reg.data());
      for (int path : {BCH_REPAIR_REFERENCE, BCH_REPAIR_PORTABLE, BCH_REPAIR_CLMUL}) {
        if (bch_repair_set_path(path) != 0) continue;
        // The reference search over 4 million positions takes long at high
        // weights; one run tells enough.
        const double budget = path == BCH_REPAIR_REFERENCE ? 0.0 : min_s;
        const double decode_s = seconds_per_run(
            [&] {
              int32_t count = 0;
              if (bch_decode_codeword(bad.data(), bad.size(), k, p, out.data(), &count) != 0 ||
                  count != w)
                ++failures;
            },
            budget);
        const double repair_s = seconds_per_run(
            [&] {
              int32_t count = 0;
              if (bch_repair_codeword(bad.data(), k, p, enc, reg.data(), out.data(), &count) != 0)
                ++failures;
            },
            budget);
        if (out != data) ++failures;
        std::printf("%04x   %3u %3u %8llu %6d %-10s %14.1f %14.1f\n", id, p->m, p->t,
                    static_cast<unsigned long long>(k), w, path_name(path), decode_s * 1e6,
                    repair_s * 1e6);
        std::fflush(stdout);
      }
    }
    bch_encoder_free(enc);
  }
  bch_repair_set_path(BCH_REPAIR_AUTO);
  if (failures) std::printf("note: %d decodes did not give the data back\n", failures);
  return 0;
}
