// Remainder dispatch, the per-code constants, and the two portable paths.
//
// The remainder of a message M(x) read most significant bit first is linear
// in M, so it can be computed in larger steps than the byte-wise table walk:
//  - slice-by-8 (the technique of table-driven CRCs, generalised to a register
//    of r bits): eight input bytes are folded into the register at once
//    through eight 256-row tables, one per byte position, whose rows are
//    v(x) * x^(8i + r) mod g(x); the register then moves on by 64 bits;
//  - carry-less multiply folding (remainder_clmul.cpp), driven from here.
// Every path reproduces the register bytes of the table walk exactly,
// including the alignment of registers whose r is not a multiple of 8.
#include "bch/remainder.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "bch/remainder_plan.h"

namespace {

constexpr int kMaxWords = BCH_REM_MAX_WORDS;

// ---- GF(2) residues, least significant word first ----------------------------

// a <- a * x mod g for a residue of degree below r.
void residue_mulx(uint64_t* a, const RemainderPlan& pl) {
  const int c = pl.words;
  const bool carry = (a[c - 1] >> (pl.top - 1)) & 1u;
  for (int i = c - 1; i > 0; --i) a[i] = a[i] << 1 | a[i - 1] >> 63;
  a[0] <<= 1;
  if (pl.top < 64) a[c - 1] &= (uint64_t{1} << pl.top) - 1;
  if (carry)
    for (int i = 0; i < c; ++i) a[i] ^= pl.glo[i];
}

// Fills a constant set: entry j = x^(base + 64 (window - 1 - j)) mod g.
void fill_set(std::vector<uint64_t>& set, const RemainderPlan& pl, uint64_t base, int w) {
  const int c = pl.words;
  set.assign(static_cast<size_t>(w) * c, 0);
  uint64_t a[kMaxWords] = {1};
  for (uint64_t i = 0; i < base; ++i) residue_mulx(a, pl);
  for (int j = w - 1; j >= 0; --j) {
    for (int k = 0; k < c; ++k) set[static_cast<size_t>(((j / 4) * c + k) * 4 + j % 4)] = a[k];
    for (int i = 0; i < 64; ++i) residue_mulx(a, pl);
  }
}

// a <- a * x^s for a value of c words that stays below x^(64 c).
void shift_up(uint64_t* a, int c, int s) {
  if (s == 0) return;
  for (int i = c - 1; i > 0; --i) a[i] = a[i] << s | a[i - 1] >> (64 - s);
  a[0] <<= s;
}

// Scales every constant of a set by x^shift.
void scale_set(std::vector<uint64_t>& set, const RemainderPlan& pl, int w) {
  const int c = pl.words;
  for (int j = 0; j < w; ++j) {
    uint64_t a[kMaxWords];
    for (int k = 0; k < c; ++k) a[k] = rem_constant(set, c, j, k);
    shift_up(a, c, pl.shift);
    for (int k = 0; k < c; ++k) set[static_cast<size_t>(((j / 4) * c + k) * 4 + j % 4)] = a[k];
  }
}

// The Karatsuba layout of a constant set (see RemainderPlan::pair_fold).
void fill_pair_set(std::vector<uint64_t>& out, const std::vector<uint64_t>& set,
                   const RemainderPlan& pl, int w) {
  const int c = pl.words, chunks = (c + 1) / 2, groups = w / 4;
  out.assign(static_cast<size_t>(groups * chunks * 8), 0);
  for (int g = 0; g < groups; ++g)
    for (int ch = 0; ch < chunks; ++ch) {
      uint64_t* v = out.data() + static_cast<size_t>((g * chunks + ch) * 8);
      for (int pair = 0; pair < 2; ++pair) {
        const int j = 4 * g + 2 * pair + 1;  // the less significant word of the pair
        const uint64_t b0 = rem_constant(set, c, j, 2 * ch);
        const uint64_t b1 = 2 * ch + 1 < c ? rem_constant(set, c, j, 2 * ch + 1) : 0;
        const bool half = 2 * ch + 1 == c;
        v[2 * pair] = half ? b0 : b1;
        v[2 * pair + 1] = b0;
        v[4 + 2 * pair] = v[4 + 2 * pair + 1] = half ? 0 : (b1 ^ b0);
      }
    }
}

std::unique_ptr<RemainderPlan> build_plan(const BchPoly* poly) {
  auto pl = std::make_unique<RemainderPlan>();
  const int r = poly->parity_bits;
  pl->r = r;
  pl->pb = (r + 7) / 8;
  pl->pad = 8 * pl->pb - r;
  pl->words = (r + 63) / 64;
  pl->top = r - 64 * (pl->words - 1);
  pl->window = rem_window_words(pl->words);
  // g(x): coefficient of x^i at bit i % 8 of byte i / 8 of the packed generator.
  const uint8_t* gen = bch_generator_table + poly->gen_offset;
  uint64_t g[kMaxWords + 2] = {};
  for (int i = 0; i <= r; ++i)
    if (gen[i / 8] >> (i % 8) & 1) g[i / 64] |= uint64_t{1} << (i % 64);
  for (int i = 0; i < pl->words; ++i) pl->glo[i] = g[i];
  if (pl->top < 64) pl->glo[pl->words - 1] &= (uint64_t{1} << pl->top) - 1;
  // mu = floor(x^(r+64) / g) by long division; its x^64 term is implicit.
  uint64_t num[kMaxWords + 3] = {};
  num[(r + 64) / 64] |= uint64_t{1} << ((r + 64) % 64);
  uint64_t mu = 0;
  for (int d = r + 64; d >= r; --d) {
    if (!(num[d / 64] >> (d % 64) & 1)) continue;
    const int sh = d - r;
    if (sh < 64) mu |= uint64_t{1} << sh;
    const int ws = sh / 64, bs = sh % 64;
    for (int i = 0; i <= r / 64; ++i) {
      num[i + ws] ^= g[i] << bs;
      if (bs) num[i + ws + 1] ^= g[i] >> (64 - bs);
    }
  }
  pl->mu = mu;
  const uint64_t w = static_cast<uint64_t>(pl->window);
  const int win = pl->window;
  fill_set(pl->fold, *pl, 64 * w, win);
  fill_set(pl->last[REM_OFFSET_PARITY], *pl, static_cast<uint64_t>(r), win);
  fill_set(pl->last[REM_OFFSET_CODEWORD], *pl, static_cast<uint64_t>(r - pl->pad), win);
  fill_set(pl->last[REM_OFFSET_DATA], *pl, 2 * static_cast<uint64_t>(r), win);
  pl->shift = 64 * pl->words - r;
  for (auto& set : pl->last) scale_set(set, *pl, win);
  fill_pair_set(pl->pair_fold, pl->fold, *pl, win);
  for (int o = 0; o < REM_OFFSET_COUNT; ++o)
    fill_pair_set(pl->pair_last[o], pl->last[o], *pl, win);
  // Whole-message constants for bulk data chunks and stored codewords.
  const uint64_t k = bch_data_bytes(poly);
  const uint64_t lens[2] = {k, k + static_cast<uint64_t>(pl->pb)};
  const int offsets[2] = {REM_OFFSET_PARITY, REM_OFFSET_CODEWORD};
  for (int d = 0; d < 2; ++d) {
    const uint64_t groups = (lens[d] + 31) / 32;
    if (lens[d] <= REM_SHORT_BYTES || groups > REM_DIRECT_MAX_GROUPS) continue;
    RemainderPlan::Direct& dp = pl->direct[d];
    dp.len = lens[d];
    dp.groups = static_cast<int>(groups);
    dp.before = 32 * groups - lens[d];
    std::vector<uint64_t> set;
    const int words = 4 * dp.groups;
    const uint64_t e = offsets[d] == REM_OFFSET_PARITY ? static_cast<uint64_t>(r)
                                                       : static_cast<uint64_t>(r - pl->pad);
    fill_set(set, *pl, e, words);
    scale_set(set, *pl, words);
    fill_pair_set(dp.pair, set, *pl, words);
  }
  uint64_t a[kMaxWords] = {1};
  for (int i = 0; i < r + 64; ++i) residue_mulx(a, *pl);
  std::memcpy(pl->above_scaled, a, sizeof a);
  shift_up(pl->above_scaled, pl->words, pl->shift);
  std::memcpy(pl->glo_scaled, pl->glo, sizeof pl->glo);
  shift_up(pl->glo_scaled, pl->words, pl->shift);
  rem_residue_to_register(pl->glo, *pl, pl->gen_reg);
  return pl;
}

// ---- per-code caches ----------------------------------------------------------

struct PlanSlot {
  std::once_flag once;
  std::unique_ptr<RemainderPlan> plan;
  std::atomic<const RemainderPlan*> ready{nullptr};  // set once the plan is built
};
std::array<PlanSlot, BCH_POLY_COUNT> g_plans;

// Slice-by-8 tables of one code: table i (the byte at offset i of an 8-byte
// step), row v, register word k at ((i * 256) + v) * words + k.
struct SliceSlot {
  std::once_flag once;
  std::unique_ptr<uint64_t[]> table;
};
std::array<SliceSlot, BCH_POLY_COUNT> g_slices;

int slot_of(const BchPoly* poly) {
  const int i = static_cast<int>(poly->id) - 1;
  return (i >= 0 && i < BCH_POLY_COUNT) ? i : -1;
}

const uint64_t* slice_tables(const BchPoly* poly, const RemainderPlan& pl) {
  const int s = slot_of(poly);
  if (s < 0) return nullptr;
  SliceSlot& slot = g_slices[static_cast<size_t>(s)];
  std::call_once(slot.once, [&] {
    const int c = pl.words;
    std::unique_ptr<uint64_t[]> t(new (std::nothrow) uint64_t[static_cast<size_t>(8 * 256 * c)]);
    if (!t) return;
    for (int i = 0; i < 8; ++i) {
      // Residues of x^(8 (7 - i) + r + b) for the eight bits b of a row index.
      uint64_t basis[8][kMaxWords] = {};
      uint64_t a[kMaxWords] = {1};
      for (int e = 0; e < 8 * (7 - i) + pl.r; ++e) residue_mulx(a, pl);
      for (int b = 0; b < 8; ++b) {
        std::memcpy(basis[b], a, sizeof a);
        residue_mulx(a, pl);
      }
      for (int v = 0; v < 256; ++v) {
        uint64_t res[kMaxWords] = {};
        for (int b = 0; b < 8; ++b)
          if (v >> b & 1)
            for (int k = 0; k < c; ++k) res[k] ^= basis[b][k];
        rem_residue_to_register(res, pl, t.get() + (static_cast<size_t>(i) * 256 + v) * c);
      }
    }
    slot.table = std::move(t);
  });
  return slot.table.get();
}

// ---- the reference table walk ---------------------------------------------------

void table_parity(const uint8_t* data, uint64_t len, const BchEncoder* enc, uint8_t* reg) {
  std::memset(reg, 0, static_cast<size_t>(enc->parity_bytes));
  bch_step_bytes(reg, data, len, enc);
}

void table_codeword(const uint8_t* data, uint64_t len, const uint8_t* parity,
                    const BchEncoder* enc, uint8_t* reg) {
  const int p = enc->parity_bits;
  std::memset(reg, 0, static_cast<size_t>(enc->parity_bytes));
  bch_step_bytes(reg, data, len, enc);
  bch_step_bytes(reg, parity, static_cast<uint64_t>(p / 8), enc);
  if (p % 8 != 0) {
    const uint8_t last = parity[p / 8];
    for (int b = 0; b < p % 8; ++b)
      bch_step_bit(reg, last >> (7 - b) & 1, enc->gen_bits, enc->parity_bytes);
  }
}

// ---- slice-by-8 ---------------------------------------------------------------

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Feeds len bytes into a register of C left-aligned words.
template <int C>
void slice_feed(uint64_t* reg, const uint8_t* data, uint64_t len, const uint64_t* t) {
  uint64_t R[C];
  for (int k = 0; k < C; ++k) R[k] = reg[k];
  uint64_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const uint64_t x = R[0] ^ load_be64(data + i);
    for (int k = 0; k < C - 1; ++k) R[k] = R[k + 1];
    R[C - 1] = 0;
    for (int b = 0; b < 8; ++b) {
      const uint64_t* row = t + (static_cast<size_t>(b) * 256 + (x >> (56 - 8 * b) & 0xff)) * C;
      for (int k = 0; k < C; ++k) R[k] ^= row[k];
    }
  }
  // Single bytes through the last table, whose rows are v(x) * x^r mod g.
  for (; i < len; ++i) {
    const uint64_t v = (R[0] >> 56) ^ data[i];
    for (int k = 0; k < C - 1; ++k) R[k] = R[k] << 8 | R[k + 1] >> 56;
    R[C - 1] <<= 8;
    const uint64_t* row = t + (7 * 256 + v) * C;
    for (int k = 0; k < C; ++k) R[k] ^= row[k];
  }
  for (int k = 0; k < C; ++k) reg[k] = R[k];
}

using SliceFeed = void (*)(uint64_t*, const uint8_t*, uint64_t, const uint64_t*);

template <int... I>
constexpr std::array<SliceFeed, sizeof...(I)> slice_feeds(std::integer_sequence<int, I...>) {
  return {&slice_feed<I + 1>...};
}
constexpr auto kSliceFeeds = slice_feeds(std::make_integer_sequence<int, kMaxWords>{});

void slice_codeword(const RemainderPlan& pl, const uint64_t* t, const uint8_t* data, uint64_t len,
                    const uint8_t* parity, uint8_t* reg) {
  uint64_t R[kMaxWords] = {};
  const SliceFeed feed = kSliceFeeds[static_cast<size_t>(pl.words - 1)];
  feed(R, data, len, t);
  feed(R, parity, static_cast<uint64_t>(pl.r / 8), t);
  // The r mod 8 parity bits of the last byte, one bit step each.
  const int c = pl.words;
  for (int b = 0; b < pl.r % 8; ++b) {
    const uint64_t in = parity[pl.r / 8] >> (7 - b) & 1u;
    const uint64_t fb = R[0] >> 63;
    for (int k = 0; k < c - 1; ++k) R[k] = R[k] << 1 | R[k + 1] >> 63;
    R[c - 1] <<= 1;
    if (in != fb)
      for (int k = 0; k < c; ++k) R[k] ^= pl.gen_reg[k];
  }
  rem_register_to_bytes(R, pl.pb, reg);
}

// ---- selection ----------------------------------------------------------------

int best_path() {
  if (rem_cpu_has_vpclmul()) return BCH_REMAINDER_VPCLMUL;
  if (rem_cpu_has_clmul()) return BCH_REMAINDER_CLMUL;
  return BCH_REMAINDER_SLICE8;
}

// -1 until the first remainder resolves it; relaxed atomics keep concurrent
// encoders free of data races.
std::atomic<int> g_path{-1};

// The plan for a fast path, or null to fall back to the table walk.
inline const RemainderPlan* plan_for(const BchEncoder* enc) {
  if (enc->poly == nullptr) return nullptr;
  const int s = slot_of(enc->poly);
  if (s >= 0)
    if (const RemainderPlan* p = g_plans[static_cast<size_t>(s)].ready.load(std::memory_order_acquire))
      return p;
  return rem_plan(enc->poly);
}

#if BCH_REM_X86
using SumFn = void (*)(const RemainderPlan&, const uint8_t*, uint64_t, int, uint64_t, uint64_t*);
using RemainderFn = void (*)(const RemainderPlan&, const uint8_t*, uint64_t, int, uint64_t,
                             const uint64_t*, uint8_t*);

SumFn sum_for(int path) {
  return path == BCH_REMAINDER_VPCLMUL ? &rem_sum_vpclmul : &rem_sum_clmul;
}

RemainderFn remainder_for(int path) {
  return path == BCH_REMAINDER_VPCLMUL ? &rem_remainder_vpclmul : &rem_remainder_clmul;
}

// A message through the carry-less paths straight into the register.
void clmul_remainder(int path, const RemainderPlan& pl, const uint8_t* msg, uint64_t len,
                     int offset, uint64_t clear, uint8_t* reg) {
  if (len <= REM_SHORT_BYTES) {
    if (pl.words == 1) return rem_short_one_word(pl, msg, len, offset, clear, reg);
    return rem_short_clmul(pl, msg, len, offset, clear, reg);
  }
  remainder_for(path)(pl, msg, len, offset, clear, nullptr, reg);
}
#endif

}  // namespace

const RemainderPlan* rem_plan(const BchPoly* poly) {
  const int s = slot_of(poly);
  if (s < 0) return nullptr;
  PlanSlot& slot = g_plans[static_cast<size_t>(s)];
  if (const RemainderPlan* p = slot.ready.load(std::memory_order_acquire)) return p;
  std::call_once(slot.once, [&] {
    try {
      slot.plan = build_plan(poly);
      slot.ready.store(slot.plan.get(), std::memory_order_release);
    } catch (const std::bad_alloc&) {
      slot.plan.reset();
    }
  });
  return slot.plan.get();
}

int bch_remainder_supported(int path) {
  switch (path) {
    case BCH_REMAINDER_TABLE:
    case BCH_REMAINDER_SLICE8:
      return 1;
    case BCH_REMAINDER_CLMUL:
      return rem_cpu_has_clmul() ? 1 : 0;
    case BCH_REMAINDER_VPCLMUL:
      return rem_cpu_has_vpclmul() ? 1 : 0;
    default:
      return 0;
  }
}

int bch_remainder_select(int path) {
  if (path == BCH_REMAINDER_AUTO) {
    g_path.store(best_path(), std::memory_order_relaxed);
    return 0;
  }
  if (!bch_remainder_supported(path)) return -1;
  g_path.store(path, std::memory_order_relaxed);
  return 0;
}

int bch_remainder_active() {
  int p = g_path.load(std::memory_order_relaxed);
  if (p < 0) {
    p = best_path();
    g_path.store(p, std::memory_order_relaxed);
  }
  return p;
}

const char* bch_remainder_path_name(int path) {
  switch (path) {
    case BCH_REMAINDER_TABLE:
      return "table";
    case BCH_REMAINDER_SLICE8:
      return "slice8";
    case BCH_REMAINDER_CLMUL:
      return "clmul";
    case BCH_REMAINDER_VPCLMUL:
      return "vpclmul";
    default:
      return "?";
  }
}

void bch_remainder_parity(const uint8_t* data, uint64_t len, const BchEncoder* encoder,
                          uint8_t* reg) {
  const int path = bch_remainder_active();
  const RemainderPlan* pl = path == BCH_REMAINDER_TABLE ? nullptr : plan_for(encoder);
  if (pl == nullptr) return table_parity(data, len, encoder, reg);
  if (path == BCH_REMAINDER_SLICE8) {
    const uint64_t* t = slice_tables(encoder->poly, *pl);
    if (t == nullptr) return table_parity(data, len, encoder, reg);
    uint64_t R[kMaxWords] = {};
    kSliceFeeds[static_cast<size_t>(pl->words - 1)](R, data, len, t);
    return rem_register_to_bytes(R, pl->pb, reg);
  }
#if BCH_REM_X86
  clmul_remainder(path, *pl, data, len, REM_OFFSET_PARITY, 0, reg);
#else
  table_parity(data, len, encoder, reg);
#endif
}

void bch_remainder_codeword(const uint8_t* data, uint64_t len, const uint8_t* parity,
                            const BchEncoder* encoder, uint8_t* reg) {
  const int path = bch_remainder_active();
  const RemainderPlan* pl = path == BCH_REMAINDER_TABLE ? nullptr : plan_for(encoder);
  if (pl == nullptr) return table_codeword(data, len, parity, encoder, reg);
  if (path == BCH_REMAINDER_SLICE8) {
    const uint64_t* t = slice_tables(encoder->poly, *pl);
    if (t == nullptr) return table_codeword(data, len, parity, encoder, reg);
    return slice_codeword(*pl, t, data, len, parity, reg);
  }
#if BCH_REM_X86
  // The word c(x) of N = 8 len + r bits is the stored bytes read as one
  // polynomial c'(x) = c(x) * x^pad once the padding bits are cleared, so
  // c(x) * x^r = c'(x) * x^(r - pad).  Data stored apart from its parity
  // contributes d(x) * x^(8 pb + r - pad) = d(x) * x^(2r).
  const uint64_t pb = static_cast<uint64_t>(pl->pb);
  const uint64_t clear = (uint64_t{1} << pl->pad) - 1;
  if (parity == data + len)
    return clmul_remainder(path, *pl, data, len + pb, REM_OFFSET_CODEWORD, clear, reg);
  uint64_t u[kMaxWords + 2] = {};
  sum_for(path)(*pl, data, len, REM_OFFSET_DATA, 0, u);
  if (pb <= REM_SHORT_BYTES) {
    // A short parity part: its own small sum, then one reduction of both.
    rem_sum_clmul(*pl, parity, pb, REM_OFFSET_CODEWORD, clear, u);
    return rem_finish_clmul(*pl, u, reg);
  }
  remainder_for(path)(*pl, parity, pb, REM_OFFSET_CODEWORD, clear, u, reg);
#else
  table_codeword(data, len, parity, encoder, reg);
#endif
}

void bch_remainder_encode_chunks(const uint8_t* data, uint64_t chunks, const BchEncoder* encoder,
                                 uint8_t* out) {
  const uint64_t k = encoder->poly != nullptr ? bch_data_bytes(encoder->poly) : 0;
  const uint64_t pb = static_cast<uint64_t>(encoder->parity_bytes);
#if BCH_REM_X86
  if (bch_remainder_active() >= BCH_REMAINDER_CLMUL) {
    const RemainderPlan* pl = plan_for(encoder);
    if (pl != nullptr && pl->words == 1 && k >= 8 && k + pb <= REM_SHORT_BYTES)
      return rem_encode_small(*pl, data, chunks, k, out);
    if (pl != nullptr && bch_remainder_active() == BCH_REMAINDER_VPCLMUL &&
        pl->direct[0].len == k && k != 0)
      return rem_encode_direct(*pl, data, chunks, k, out);
  }
#endif
  for (uint64_t i = 0; i < chunks; ++i) {
    std::memcpy(out + i * (k + pb), data + i * k, static_cast<size_t>(k));
    bch_remainder_parity(data + i * k, k, encoder, out + i * (k + pb) + k);
  }
}

uint64_t bch_remainder_strip_clean(const uint8_t* in, uint64_t count, const BchEncoder* encoder,
                                   uint8_t* out) {
  if (encoder->poly == nullptr) return 0;
  const uint64_t k = bch_data_bytes(encoder->poly);
  const uint64_t pb = static_cast<uint64_t>(encoder->parity_bytes);
  if (k + pb > BCH_REMAINDER_BULK_BYTES) return 0;
#if BCH_REM_X86
  if (bch_remainder_active() >= BCH_REMAINDER_CLMUL) {
    const RemainderPlan* pl = plan_for(encoder);
    if (pl != nullptr && pl->words == 1 && k >= 8 && k + pb <= REM_SHORT_BYTES)
      return rem_strip_clean_small(*pl, in, count, k, out);
    if (pl != nullptr && bch_remainder_active() == BCH_REMAINDER_VPCLMUL &&
        pl->direct[1].len == k + pb)
      return rem_strip_clean_direct(*pl, in, count, k, out);
  }
#endif
  uint8_t reg[BCH_REM_MAX_WORDS * 8];
  uint64_t i = 0;
  for (; i < count; ++i) {
    const uint8_t* cw = in + i * (k + pb);
    bch_remainder_codeword(cw, k, cw + k, encoder, reg);
    uint8_t any = 0;
    for (uint64_t b = 0; b < pb; ++b) any |= reg[b];
    if (any != 0) break;
    std::memcpy(out + i * k, cw, static_cast<size_t>(k));
  }
  return i;
}
