#include "support/damaged_words.h"

#include <algorithm>

#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch/gf.h"

Bytes encode_chunk(const BchPoly* poly, const Bytes& data) {
  Bytes out(data.size() + bch_parity_bytes(poly));
  if (bch_encode_codeword(data.data(), data.size(), poly, out.data()) != 0) out.clear();
  return out;
}

uint64_t codeword_bits(const BchPoly* poly, uint64_t s) { return 8 * s + poly->parity_bits; }

void flip_bit(Bytes& word, uint64_t q) { word[q / 8] ^= uint8_t(0x80u >> (q % 8)); }

Bytes with_flips(Bytes word, const std::vector<uint64_t>& positions) {
  for (uint64_t q : positions) flip_bit(word, q);
  return word;
}

std::vector<uint64_t> random_positions(std::mt19937_64& rng, uint64_t N, int count) {
  std::vector<uint64_t> out;
  std::uniform_int_distribution<uint64_t> pick(0, N - 1);
  while (int(out.size()) < count) {
    const uint64_t q = pick(rng);
    if (std::find(out.begin(), out.end(), q) == out.end()) out.push_back(q);
  }
  return out;
}

Bytes random_bytes(std::mt19937_64& rng, uint64_t count) {
  Bytes out(count);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

Located brute_locate(const Bytes& word, uint64_t s, const BchPoly* poly) {
  Located res;
  BchEncoder* enc = bch_encoder_new(poly);
  const GaloisField* f = gf_field_get(poly->m);
  if (enc == nullptr || f == nullptr) {
    bch_encoder_free(enc);
    return res;
  }
  uint32_t syn[BCH_MAX_SYNDROMES];
  const int rc = bch_syndromes(word.data(), word.size(), s, poly->m, poly->t, poly->parity_bits,
                               enc, f, syn);
  bch_encoder_free(enc);
  if (rc == 1) {
    res.ok = true;
    return res;
  }
  if (rc != 0) return res;
  uint32_t sigma[BCH_LOCATOR_SIZE];
  const int L = bch_find_error_locator(syn, poly->t, f->prim, poly->m, sigma);
  if (L < 1 || L > 32) return res;
  const uint64_t N = codeword_bits(poly, s);
  for (uint64_t q = 0; q < N && int(res.positions.size()) < L; ++q) {
    const uint32_t x = f->exp[(f->n - (N - 1 - q) % f->n) % f->n];
    uint32_t v = 0;  // Horner from the top coefficient down
    for (int i = L; i >= 0; --i) v = gf_mul(v, x, f) ^ sigma[i];
    if (v == 0) res.positions.push_back(q);
  }
  res.ok = !res.positions.empty();
  return res;
}

std::vector<uint32_t> pattern_syndromes(const BchPoly* poly, uint64_t N,
                                        const std::vector<uint64_t>& positions) {
  const GaloisField* f = gf_field_get(poly->m);
  std::vector<uint32_t> syn(2 * poly->t, 0);
  for (uint64_t k : positions)
    for (int j = 1; j <= 2 * poly->t; ++j)
      syn[j - 1] ^= f->exp[(uint64_t(j) * (N - 1 - k)) % f->n];
  return syn;
}

std::vector<uint64_t> refused_errors(std::mt19937_64& rng, const BchPoly* poly, const Bytes& word,
                                     uint64_t len, int count) {
  Bytes out(len + 1);
  for (;;) {
    auto errs = random_positions(rng, codeword_bits(poly, len), count);
    const Bytes bad = with_flips(word, errs);
    if (bch_decode_codeword(bad.data(), bad.size(), len, poly, out.data(), nullptr) != 0) return errs;
  }
}
