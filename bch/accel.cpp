// The accelerator interface: a process-wide mode and replaceable hooks.  The
// hooks are weak definitions, so a backend linked into the program replaces
// them with its own; these defaults decline every job, which keeps all work in
// the software paths.  The offer rules compare a job's size with thresholds
// that fall as t rises, because the software cost per byte grows with t.
#include "bch/encoder.h"

#include <atomic>

namespace {

// Read by every dispatch; atomic, as the codec runs on several threads.
std::atomic<int> g_accel_mode{BCH_ACCEL_AUTO};

bool offer(uint64_t bytes, unsigned t, uint64_t small_t, uint64_t mid_t, uint64_t large_t) {
  const int mode = bch_accel_get_mode();
  if (mode == BCH_ACCEL_NEVER) return false;
  if (mode == BCH_ACCEL_ALWAYS) return true;
  const uint64_t threshold = t >= 32 ? large_t : (t >= 16 ? mid_t : small_t);
  return bytes >= threshold;
}

}  // namespace

__attribute__((weak)) int bch_accel_get_mode() { return g_accel_mode; }

__attribute__((weak)) int bch_accel_set_mode(int mode) {
  if (mode < 0 || mode > 2) return -1;
  g_accel_mode = mode;
  return 0;
}

__attribute__((weak)) int bch_accel_available() { return 0; }

__attribute__((weak)) uint64_t bch_accel_encode_blob(const uint8_t*, uint64_t, const BchPoly*, uint8_t*) {
  return 0;
}

__attribute__((weak)) int bch_accel_decode_blob(const uint8_t*, uint64_t, uint64_t, const BchPoly*, uint8_t*,
                                                int32_t*) {
  return -2;
}

__attribute__((weak)) int bch_accel_encode_batch(BchBatchItem*, int) { return -2; }

__attribute__((weak)) int bch_accel_decode_batch(BchBatchItem*, int) { return -2; }

bool bch_accel_offer_blob(uint64_t bytes, unsigned t) {
  return offer(bytes, t, 0x1000000, 0x800000, 0x400000);
}

bool bch_accel_offer_batch(uint64_t bytes, unsigned max_t) {
  return offer(bytes, max_t, 0x800000, 0x400000, 0x200000);
}
