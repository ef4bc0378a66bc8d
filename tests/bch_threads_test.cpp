// The codec on several threads at once: encoding, decoding with corrections
// and candidate repair give on eight threads what they give on one, with the
// field, remainder and root-search caches filled by whichever thread comes
// first.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "bch/bch.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Work {
  const BchPoly* poly;
  Bytes data;
  Bytes damaged;  // encoded, with t bit errors in every codeword
};

struct Outcome {
  Bytes encoded;
  int decode_rc = -9;
  int32_t corrected = -1;
  Bytes decoded;
  int candidates = -9;
  bool operator==(const Outcome&) const = default;
};

Outcome run(const Work& w) {
  Outcome o;
  o.encoded.resize(bch_encoded_size(w.data.size(), w.poly));
  bch_encode_blob(w.data.data(), w.data.size(), w.poly, o.encoded.data());
  o.decoded.resize(w.data.size());
  o.decode_rc = bch_decode_blob(w.damaged.data(), w.damaged.size(), w.data.size(), w.poly,
                                o.decoded.data(), &o.corrected);
  // One codeword beyond t: the candidate search (and its root search) runs.
  if (w.data.size() <= 4096) {
    Bytes beyond = w.damaged;
    beyond[0] ^= 0x01;
    beyond[1] ^= 0x10;
    Bytes area(w.data.size() * BCH_MAX_CANDIDATES + 1);
    o.candidates = bch_blob_candidates(beyond.data(), beyond.size(), w.data.size(), w.poly,
                                       area.data(), BCH_MAX_CANDIDATES);
  }
  return o;
}

std::vector<Work> make_work() {
  std::vector<Work> out;
  uint64_t s = 12345;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (uint16_t id : {0x0001, 0x0010, 0x0025, 0x003A, 0x0047, 0x004D, 0x0052}) {
    const BchPoly* poly = bch_poly_by_id(id);
    const uint64_t k = bch_data_bytes(poly);
    Work w{poly, Bytes(static_cast<size_t>(std::min<uint64_t>(2 * k + 17, 300000))), {}};
    if (id <= 0x003A) w.data.resize(std::min<size_t>(w.data.size(), 3000));
    for (auto& b : w.data) b = static_cast<uint8_t>(next());
    w.damaged.resize(bch_encoded_size(w.data.size(), poly));
    bch_encode_blob(w.data.data(), w.data.size(), poly, w.damaged.data());
    // t flips in each codeword, at positions spread over its bytes.
    const uint64_t cw = k + bch_parity_bytes(poly);
    for (uint64_t start = 0; start < w.damaged.size(); start += cw) {
      const uint64_t len = std::min<uint64_t>(cw, w.damaged.size() - start);
      for (unsigned e = 0; e < poly->t; ++e) {
        const uint64_t bit = (next() % len) * 8 + e % 8;
        w.damaged[start + bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

TEST(BchThreads, EightThreadsGiveWhatOneGives) {
  const std::vector<Work> work = make_work();
  // The threaded run first, so the caches are filled under contention.
  std::vector<std::vector<Outcome>> threaded(8, std::vector<Outcome>(work.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < work.size(); ++i) {
        const size_t j = (i + static_cast<size_t>(t)) % work.size();  // different orders
        threaded[static_cast<size_t>(t)][j] = run(work[j]);
      }
    });
  for (std::thread& th : threads) th.join();

  for (size_t i = 0; i < work.size(); ++i) {
    const Outcome one = run(work[i]);
    EXPECT_EQ(one.decode_rc, 0) << work[i].poly->id;
    EXPECT_TRUE(one.decoded == work[i].data) << work[i].poly->id;
    for (int t = 0; t < 8; ++t) EXPECT_TRUE(threaded[static_cast<size_t>(t)][i] == one) << work[i].poly->id;
  }
}

}  // namespace
