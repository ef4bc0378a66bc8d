// Read-ahead for readers that go through the archive in order (tar, cp -r,
// a file manager's preview): when a file is opened, the entries after it in
// archive order are decoded into the cache on a few background threads, so
// that a single reader is served at the speed of several cores.  Bounded:
// at most a window of entries and of bytes ahead of the last open, and a
// short queue; work that falls behind is dropped.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct MountReadahead {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<int64_t> queue;    // entries to decode, in order
  int64_t next = 0;             // the entry after the last one queued
  bool stopping = false;
  std::function<void(int64_t)> load;  // decodes one entry into the cache
  std::vector<std::thread> workers;
};

constexpr int64_t MOUNT_READAHEAD_ENTRIES = 64;
constexpr size_t MOUNT_READAHEAD_QUEUE = 256;

// Starts `threads` workers (none when 0) that call load for queued entries.
void readahead_start(MountReadahead* r, int threads, std::function<void(int64_t)> load);

// Queues the entries after `opened`, up to MOUNT_READAHEAD_ENTRIES of the
// `count` entries and as long as fits(id, &bytes) holds (it adds the entry's
// size to the bytes ahead of the open and says whether they are still within
// bounds); those queued by an earlier call are not queued again.  Does
// nothing without workers.
void readahead_after(MountReadahead* r, int64_t opened, int64_t count,
                     const std::function<bool(int64_t id, uint64_t* bytes)>& fits);

// Queues entry `id` ahead of everything else, for a read that needs it
// after the one it decodes now.  Does nothing without workers.
void readahead_first(MountReadahead* r, int64_t id);

// Stops the workers, dropping what is queued, and joins them.
void readahead_stop(MountReadahead* r);
