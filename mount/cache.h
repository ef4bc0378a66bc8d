// The cache of proven entry data: whole entries, decoded and verified, kept
// up to a byte budget and evicted least recently used first.  Safe to call
// from every FUSE worker thread; callers that ask for one entry at once wait
// for a single decode.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

using MountBytes = std::vector<uint8_t>;

struct MountCacheSlot {
  int state;  // 0 being decoded, 1 ready, 2 cannot be recovered
  std::shared_ptr<const MountBytes> data;
  std::list<int64_t>::iterator lru;  // valid while ready
};

struct MountCache {
  uint64_t budget = 0;  // bytes of data kept at most
  uint64_t held = 0;    // bytes of data kept now
  std::mutex lock;
  std::condition_variable done;
  std::unordered_map<int64_t, MountCacheSlot> slots;
  std::list<int64_t> lru;  // most recently used first
  std::atomic<uint64_t> decodes{0};  // successful loads, for tests and figures
};

// Fills *data with the proven bytes of an entry; false when it cannot be
// recovered.
using MountLoader = std::function<bool(MountBytes* data)>;

// The data of entry `id`: from the cache, or loaded once by `load` (outside
// the lock) and kept when it fits the budget.  Null when the entry cannot be
// recovered, now or at an earlier load (the failure is remembered);
// *first_failure is set true only for the call whose load failed.
std::shared_ptr<const MountBytes> cache_get(MountCache* cache, int64_t id, const MountLoader& load,
                                            bool* first_failure);
