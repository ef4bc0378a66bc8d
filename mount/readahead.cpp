// The read-ahead pool.  The queue holds entry ids; a worker takes the oldest
// and decodes it through the cache, whose slots make a reader that opens
// the same entry meanwhile wait for that one decode instead of starting
// another.
#include "mount/readahead.h"

#include <algorithm>

void readahead_start(MountReadahead* r, int threads, std::function<void(int64_t)> load) {
  r->load = std::move(load);
  for (int i = 0; i < threads; ++i)
    r->workers.emplace_back([r] {
      std::unique_lock<std::mutex> guard(r->lock);
      for (;;) {
        r->wake.wait(guard, [r] { return r->stopping || !r->queue.empty(); });
        if (r->stopping) return;
        const int64_t id = r->queue.front();
        r->queue.pop_front();
        guard.unlock();
        r->load(id);
        guard.lock();
      }
    });
}

void readahead_after(MountReadahead* r, int64_t opened, int64_t count,
                     const std::function<bool(int64_t id, uint64_t* bytes)>& fits) {
  if (r->workers.empty()) return;
  std::lock_guard<std::mutex> guard(r->lock);
  const int64_t end = std::min(count, opened + 1 + MOUNT_READAHEAD_ENTRIES);
  // Continue where the last call stopped when it lies within the window;
  // a reader that jumped elsewhere starts a new window.
  int64_t from = opened + 1;
  if (r->next > from && r->next <= end) from = r->next;
  uint64_t bytes = 0;
  int64_t id = opened + 1;
  for (; id < end && fits(id, &bytes); ++id)
    if (id >= from) r->queue.push_back(id);
  if (id > from) r->next = id;
  while (r->queue.size() > MOUNT_READAHEAD_QUEUE) r->queue.pop_front();
  r->wake.notify_all();
}

void readahead_first(MountReadahead* r, int64_t id) {
  if (r->workers.empty()) return;
  {
    std::lock_guard<std::mutex> guard(r->lock);
    r->queue.push_front(id);
    while (r->queue.size() > MOUNT_READAHEAD_QUEUE) r->queue.pop_back();
  }
  r->wake.notify_one();
}

void readahead_stop(MountReadahead* r) {
  {
    std::lock_guard<std::mutex> guard(r->lock);
    r->stopping = true;
    r->queue.clear();
  }
  r->wake.notify_all();
  for (std::thread& t : r->workers) t.join();
  r->workers.clear();
}
