// A budget of memory shared by the jobs in flight: a job takes its cost
// before it holds the memory and gives it back when it is done, so that
// the jobs of one run together stay within the limit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

struct MemoryBudget {
  std::mutex mutex;
  std::condition_variable released;
  uint64_t limit = 0;
  uint64_t used = 0;
};

// Waits until `bytes` fit within the limit, then takes them.  A cost larger
// than the whole limit is taken when nothing else is held, so that every
// job can run.  Never fails.
void budget_take(MemoryBudget* budget, uint64_t bytes);

// Takes `bytes` only when they fit now: true when taken, false (nothing
// taken) otherwise.  Never waits.
bool budget_try_take(MemoryBudget* budget, uint64_t bytes);

// Gives back `bytes` that budget_take or budget_try_take took, and wakes
// the jobs waiting for room.
void budget_give(MemoryBudget* budget, uint64_t bytes);
