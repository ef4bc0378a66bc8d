// Checksums of the archive format.
//
// CRC-32/ISO-HDLC (the CRC of zlib and PNG): reflected polynomial 0xEDB88320,
// initial value and final XOR 0xFFFFFFFF, one byte per step through a
// 256-entry table.  CRC-16/IBM-3740 (CCITT-FALSE): polynomial 0x1021 MSB
// first, initial value 0xFFFF, no final XOR, eight bytes per step through
// eight 256-entry tables (slice-by-8), the rest one byte per step.
// SHA-256 as FIPS 180-4 defines it: 64-byte blocks through the compression
// function with the standard constants, padded with 0x80, zeros and the
// big-endian bit length.  Where the CPU has the SHA extensions the blocks go
// through SHA256RNDS2 (two rounds per instruction) and SHA256MSG1/MSG2 (the
// message schedule) instead; the portable block function stays the fallback.
#include "archive/checksum.h"

#include <atomic>

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define KESTO_HAVE_SHA_NI 1
#endif

namespace {

// Both CRC tables are built at compile time, so every thread reads them
// without synchronisation.
struct Crc32Table {
  uint32_t v[256];
};
struct Crc16Table {
  uint16_t v[256];
};
// Slice-by-8 for the CRC-16: slice j, row v, is the register after byte v is
// fed to a zero register and then j zero bytes.  The register is linear in
// its input, so eight bytes advance it by one lookup in each slice, the two
// register bytes folded into the first two.
struct Crc16Slices {
  uint16_t v[8][256];
};

constexpr Crc32Table make_crc32_table() {
  Crc32Table t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    t.v[i] = r;
  }
  return t;
}

constexpr Crc16Table make_crc16_table() {
  Crc16Table t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k)
      r = (r & 0x8000u) ? static_cast<uint16_t>((r << 1) ^ 0x1021u) : static_cast<uint16_t>(r << 1);
    t.v[i] = r;
  }
  return t;
}

constexpr Crc32Table crc32_table = make_crc32_table();
constexpr Crc16Table crc16_table = make_crc16_table();

constexpr Crc16Slices make_crc16_slices() {
  Crc16Slices t{};
  for (uint32_t v = 0; v < 256; ++v) t.v[0][v] = crc16_table.v[v];
  for (int j = 1; j < 8; ++j)
    for (uint32_t v = 0; v < 256; ++v) {
      const uint16_t r = t.v[j - 1][v];
      t.v[j][v] = static_cast<uint16_t>(((r << 8) & 0xFFFFu) ^ crc16_table.v[r >> 8]);
    }
  return t;
}

constexpr Crc16Slices crc16_slices = make_crc16_slices();

constexpr uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t sha256_iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The SHA-256 compression function over `count` consecutive 64-byte blocks,
// in portable code.
void sha256_blocks_portable(uint32_t state[8], const uint8_t* blocks, uint64_t count) {
  for (uint64_t b = 0; b < count; ++b, blocks += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], bb = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      uint32_t ch = (e & f) ^ (~e & g);
      uint32_t t1 = h + S1 + ch + sha256_k[i] + w[i];
      uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      uint32_t maj = (a & bb) ^ (a & c) ^ (bb & c);
      uint32_t t2 = S0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = bb;
      bb = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += bb;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef KESTO_HAVE_SHA_NI
// The same compression with the SHA extensions.  The instructions keep the
// state as the two halves ABEF and CDGH; each 4-round group adds its four
// constants to four schedule words, and SHA256RNDS2 takes two of them per
// call.  Schedule words 16..63 come from the previous sixteen through
// SHA256MSG1 (the sigma0 terms), the w[t-7] terms (PALIGNR) and SHA256MSG2
// (the sigma1 terms).
__attribute__((target("sha,ssse3,sse4.1"))) void sha256_blocks_hardware(uint32_t state[8],
                                                                       const uint8_t* blocks,
                                                                       uint64_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (uint64_t b = 0; b < count; ++b, blocks += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i w[4];
    // Fully unrolled, so that the four schedule words live in registers and
    // the round chain runs without loop overhead or stack round trips.
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        w[i] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
      } else {
        const __m128i older = _mm_sha256msg1_epu32(w[i & 3], w[(i - 3) & 3]);
        const __m128i mid = _mm_alignr_epi8(w[(i - 1) & 3], w[(i - 2) & 3], 4);
        w[i & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(older, mid), w[(i - 1) & 3]);
      }
      __m128i wk = _mm_add_epi32(
          w[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(sha256_k + 4 * i)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

// The SHA extensions are bit 29 of EBX in CPUID leaf 7, read directly
// because not every compiler knows "sha" as a feature name.
bool cpu_has_sha() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 29)) != 0 && __builtin_cpu_supports("sse4.1") &&
         __builtin_cpu_supports("ssse3");
}
#else
bool cpu_has_sha() { return false; }
#endif

// 0: not chosen yet; 1: portable; 2: SHA extensions.  Atomic: threads that
// digest at once may each make the (same) first choice.
std::atomic<int> sha256_choice{0};

// Every block of every message goes through here.
void sha256_blocks(uint32_t state[8], const uint8_t* blocks, uint64_t count) {
  int choice = sha256_choice.load(std::memory_order_relaxed);
  if (choice == 0) {
    choice = cpu_has_sha() ? 2 : 1;
    sha256_choice.store(choice, std::memory_order_relaxed);
  }
#ifdef KESTO_HAVE_SHA_NI
  if (choice == 2) return sha256_blocks_hardware(state, blocks, count);
#endif
  sha256_blocks_portable(state, blocks, count);
}

}  // namespace

bool sha256_hardware_supported() { return cpu_has_sha(); }

int sha256_use_hardware(bool use) {
  if (use && !cpu_has_sha()) return -1;
  sha256_choice = use ? 2 : 1;
  return 0;
}

void crc32_init() {}

uint32_t crc32_compute(const uint8_t* data, uint64_t length) {
  uint32_t r = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < length; ++i) r = (r >> 8) ^ crc32_table.v[(r ^ data[i]) & 0xFFu];
  return r ^ 0xFFFFFFFFu;
}

void crc16_init() {}

uint16_t crc16_update(uint16_t crc, const uint8_t* data, uint64_t length) {
  uint16_t r = crc;
  const auto& t = crc16_slices.v;
  while (length >= 8) {
    const uint8_t* b = data;
    r = static_cast<uint16_t>(t[7][b[0] ^ (r >> 8)] ^ t[6][b[1] ^ (r & 0xFFu)] ^ t[5][b[2]] ^
                              t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]]);
    data += 8;
    length -= 8;
  }
  for (uint64_t i = 0; i < length; ++i)
    r = static_cast<uint16_t>(((r << 8) & 0xFFFFu) ^ crc16_table.v[((r >> 8) ^ data[i]) & 0xFFu]);
  return r;
}

uint16_t crc16_compute(const uint8_t* data, uint64_t length) {
  return crc16_update(0xFFFFu, data, length);
}

void sha256_init(Sha256Context* ctx) {
  std::memcpy(ctx->state, sha256_iv, sizeof ctx->state);
  ctx->bit_length = 0;
  std::memset(ctx->block, 0, sizeof ctx->block);
  ctx->block_used = 0;
}

void sha256_update(Sha256Context* ctx, const uint8_t* data, uint64_t length) {
  if (length == 0) return;
  if (ctx->block_used > 0) {
    uint64_t take = 64 - ctx->block_used;
    if (take > length) take = length;
    std::memcpy(ctx->block + ctx->block_used, data, take);
    ctx->block_used += static_cast<uint32_t>(take);
    data += take;
    length -= take;
    if (ctx->block_used < 64) return;
    sha256_blocks(ctx->state, ctx->block, 1);
    ctx->bit_length += 512;
    ctx->block_used = 0;
  }
  uint64_t whole = length / 64;
  if (whole > 0) {
    sha256_blocks(ctx->state, data, whole);
    ctx->bit_length += whole * 512;
    data += whole * 64;
    length -= whole * 64;
  }
  if (length > 0) {
    std::memcpy(ctx->block, data, length);
    ctx->block_used = static_cast<uint32_t>(length);
  }
}

void sha256_final(Sha256Context* ctx, uint8_t digest[32]) {
  uint64_t total_bits = ctx->bit_length + uint64_t{ctx->block_used} * 8;
  uint32_t used = ctx->block_used;
  ctx->block[used++] = 0x80;
  if (used > 56) {
    std::memset(ctx->block + used, 0, 64 - used);
    sha256_blocks(ctx->state, ctx->block, 1);
    used = 0;
  }
  std::memset(ctx->block + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) ctx->block[56 + i] = static_cast<uint8_t>(total_bits >> (56 - 8 * i));
  sha256_blocks(ctx->state, ctx->block, 1);
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<uint8_t>(ctx->state[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(ctx->state[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(ctx->state[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(ctx->state[i]);
  }
  ctx->bit_length = total_bits;
  ctx->block_used = 0;
}

void sha256_buffer(const uint8_t* data, uint64_t length, uint8_t digest[32]) {
  Sha256Context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data, length);
  sha256_final(&ctx, digest);
}
