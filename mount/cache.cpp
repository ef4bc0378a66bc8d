// The LRU cache of proven entry data.  A slot is created in state "being
// decoded" by the first caller, which decodes without holding the lock;
// later callers wait on the condition variable until it is ready or failed.
// Data handed out is shared: eviction drops the cache's reference, and a
// read in progress keeps its bytes until it is done.
#include "mount/cache.h"

std::shared_ptr<const MountBytes> cache_get(MountCache* cache, int64_t id, const MountLoader& load,
                                            bool* first_failure) {
  *first_failure = false;
  std::unique_lock<std::mutex> guard(cache->lock);
  for (;;) {
    auto found = cache->slots.find(id);
    if (found == cache->slots.end()) break;
    MountCacheSlot& slot = found->second;
    if (slot.state == 1) {
      cache->lru.splice(cache->lru.begin(), cache->lru, slot.lru);
      return slot.data;
    }
    if (slot.state == 2) return nullptr;
    cache->done.wait(guard);
  }
  cache->slots.emplace(id, MountCacheSlot{0, nullptr, {}});
  guard.unlock();

  auto data = std::make_shared<MountBytes>();
  const bool ok = load(data.get());

  guard.lock();
  MountCacheSlot& slot = cache->slots.at(id);
  if (!ok) {
    slot.state = 2;
    *first_failure = true;
    cache->done.notify_all();
    return nullptr;
  }
  cache->decodes += 1;
  std::shared_ptr<const MountBytes> result = std::move(data);
  const uint64_t size = result->size();
  if (size > cache->budget) {
    // Too large to keep: served to this caller, decoded again next time.
    cache->slots.erase(id);
    cache->done.notify_all();
    return result;
  }
  while (cache->held + size > cache->budget && !cache->lru.empty()) {
    const int64_t victim = cache->lru.back();
    cache->lru.pop_back();
    auto v = cache->slots.find(victim);
    cache->held -= v->second.data->size();
    cache->slots.erase(v);
  }
  MountCacheSlot& kept = cache->slots.at(id);
  kept.state = 1;
  kept.data = result;
  cache->lru.push_front(id);
  kept.lru = cache->lru.begin();
  cache->held += size;
  cache->done.notify_all();
  return result;
}
