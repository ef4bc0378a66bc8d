// The ordered pipeline.  One mutex guards the window (the jobs in flight, in
// submission order; its front is the head) and the queue of jobs not yet
// started.  Workers take jobs from the queue in order, so every job before a
// running one has started too: a job that waits to become the head waits only
// for jobs that are running or done, never for one that needs its worker.
// The worker that finishes a job commits every finished job at the front of
// the window, one thread at a time (the `committing` flag), and the sink
// offset advances only there, so the head always knows where its bytes go.
#include "common/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "archive/support.h"

namespace {

// A streaming head gathers this much before each write to the sink.
constexpr size_t stream_gather_bytes = size_t{1} << 20;

int pwrite_all(int fd, const uint8_t* bytes, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace

struct PipelineJob {
  Pipeline* pipeline = nullptr;
  uint64_t index = 0;
  PipelineWork work;
  PipelineCommit commit;
  std::vector<uint8_t> buffer;  // output not yet on the sink
  bool streaming = false;       // the job is the head and writes to the sink itself
  uint64_t start = 0;           // sink offset of the job's first byte, once streaming
  uint64_t flushed = 0;         // bytes of the job already on the sink
  CapturedMessages messages;
  int status = 0;
  bool done = false;
  uint64_t held = 0;            // output held in memory once done, until committed
};

struct Pipeline {
  int threads = 1;
  size_t window_jobs = 2;    // jobs in flight at most
  uint64_t held_bytes = 0;   // output of done jobs not yet committed
  uint64_t held_budget = 0;  // beyond it, workers start only the head
  int fd = -1;
  uint64_t offset = 0;  // end of committed output
  // The committing job's end on the sink, moved on by pipeline_commit_write;
  // touched only by the thread that commits.
  uint64_t commit_end = 0;
  uint64_t next_index = 0;
  int failure = 0;
  bool committing = false;
  bool closing = false;
  mutable std::mutex mutex;
  std::condition_variable work_ready;  // workers: a job is queued or closing
  std::condition_variable changed;     // a job was committed: window space, a new head
  // Who waits on `changed`; a commit wakes them only when they can go on, so
  // a stream of tiny jobs does not wake the producer once per job.
  int head_waiters = 0;       // jobs waiting in job_write to become the head
  bool producer_waiting = false;
  bool finishing = false;
  std::deque<std::unique_ptr<PipelineJob>> window;
  std::deque<PipelineJob*> queue;
  std::vector<std::thread> workers;
};

namespace {

bool inline_mode(const Pipeline* p) { return p->threads <= 1; }

void set_failure(Pipeline* p, int error) {
  if (p->failure == 0) p->failure = error;
}

int failure_now(const Pipeline* p) {
  std::lock_guard<std::mutex> lock(p->mutex);
  return p->failure;
}

// Blocks until the job is the head; then its start offset is known.  0, or
// ECANCELED when the pipeline failed meanwhile.
int become_head(PipelineJob* job) {
  Pipeline* p = job->pipeline;
  std::unique_lock<std::mutex> lock(p->mutex);
  ++p->head_waiters;
  p->changed.wait(lock, [&] { return p->failure != 0 || p->window.front().get() == job; });
  --p->head_waiters;
  if (p->failure != 0) return ECANCELED;
  job->streaming = true;
  job->start = p->offset;
  return 0;
}

int flush_streaming(PipelineJob* job) {
  if (job->buffer.empty()) return 0;
  const int error = pwrite_all(job->pipeline->fd, job->buffer.data(), job->buffer.size(),
                               job->start + job->flushed);
  if (error != 0) return error;
  job->flushed += job->buffer.size();
  job->buffer.clear();
  return 0;
}

void run_work(PipelineJob* job) {
  if (failure_now(job->pipeline) != 0) {
    job->status = ECANCELED;
    return;
  }
  MessageCapture capture(&job->messages);
  job->status = job->work(job);
}

// Commits the finished jobs at the front of the window.  Called with the lock
// held and the job marked done; returns with it held.
void commit_ready(Pipeline* p, std::unique_lock<std::mutex>& lock) {
  if (p->committing) return;
  p->committing = true;
  while (!p->window.empty() && p->window.front()->done) {
    PipelineJob* job = p->window.front().get();
    const bool failed_before = p->failure != 0;
    const uint64_t at = job->streaming ? job->start + job->flushed : p->offset;
    lock.unlock();
    int error = 0;
    if (!failed_before && !job->buffer.empty())
      error = pwrite_all(p->fd, job->buffer.data(), job->buffer.size(), at);
    if (!failed_before) replay_messages(job->messages);
    lock.lock();
    if (error != 0) set_failure(p, error);
    p->commit_end = at + job->buffer.size();
    lock.unlock();
    const int result = job->commit ? job->commit(job->status) : 0;
    lock.lock();
    if (result != 0) set_failure(p, result);
    if (!failed_before && error == 0) p->offset = p->commit_end;
    // Workers wait for this commit only while the held output fills the budget.
    const bool held_full = p->held_bytes >= p->held_budget;
    p->held_bytes -= job->held;
    p->window.pop_front();
    // The producer, once it waits for a full window, is woken when half of
    // the window is free again.
    if (p->head_waiters > 0 || p->failure != 0 || (p->finishing && p->window.empty()) ||
        (p->producer_waiting && p->window.size() <= p->window_jobs / 2))
      p->changed.notify_all();
    if (held_full) p->work_ready.notify_all();
  }
  p->committing = false;
}

void worker_loop(Pipeline* p) {
  std::unique_lock<std::mutex> lock(p->mutex);
  for (;;) {
    // While done jobs hold the whole budget, only the head may start, so the
    // output waiting for a slow head stays bounded however wide the window.
    p->work_ready.wait(lock, [&] {
      return p->closing ||
             (!p->queue.empty() &&
              (p->held_bytes < p->held_budget || p->queue.front() == p->window.front().get()));
    });
    if (p->queue.empty()) return;
    PipelineJob* job = p->queue.front();
    p->queue.pop_front();
    lock.unlock();
    run_work(job);
    lock.lock();
    job->done = true;
    job->held = job->buffer.size();
    p->held_bytes += job->held;
    commit_ready(p, lock);
  }
}

}  // namespace

int job_write(PipelineJob* job, const void* bytes, size_t size) {
  Pipeline* p = job->pipeline;
  if (p->fd < 0) return EBADF;
  if (size == 0) return 0;
  const auto* in = static_cast<const uint8_t*>(bytes);
  if (!job->streaming) {
    if (job->buffer.size() + size <= PIPELINE_JOB_BYTES) {
      job->buffer.insert(job->buffer.end(), in, in + size);
      return 0;
    }
    const int error = become_head(job);
    if (error != 0) return error;
  } else if (failure_now(p) != 0) {
    return ECANCELED;
  }
  if (job->buffer.size() + size <= stream_gather_bytes) {
    job->buffer.insert(job->buffer.end(), in, in + size);
    return 0;
  }
  int error = flush_streaming(job);
  if (error != 0) return error;
  if (size >= stream_gather_bytes) {
    error = pwrite_all(p->fd, in, size, job->start + job->flushed);
    if (error != 0) return error;
    job->flushed += size;
    return 0;
  }
  job->buffer.insert(job->buffer.end(), in, in + size);
  return 0;
}

int job_reserve(PipelineJob* job, size_t size, uint64_t* at) {
  *at = job_written(job);
  const std::vector<uint8_t> zeros(size, 0);
  return job_write(job, zeros.data(), size);
}

int job_patch(PipelineJob* job, uint64_t at, const void* bytes, size_t size) {
  if (at > job_written(job) || size > job_written(job) - at) return EINVAL;
  const auto* in = static_cast<const uint8_t*>(bytes);
  if (at < job->flushed) {
    const size_t on_sink = static_cast<size_t>(std::min<uint64_t>(size, job->flushed - at));
    const int error = pwrite_all(job->pipeline->fd, in, on_sink, job->start + at);
    if (error != 0) return error;
    in += on_sink;
    size -= on_sink;
    at += on_sink;
  }
  if (size > 0) std::memcpy(job->buffer.data() + (at - job->flushed), in, size);
  return 0;
}

int job_rewind(PipelineJob* job) {
  job->buffer.clear();
  if (job->streaming && job->flushed > 0) {
    if (ftruncate(job->pipeline->fd, static_cast<off_t>(job->start)) != 0) return errno;
    job->flushed = 0;
  }
  return 0;
}

int job_stream(PipelineJob* job) {
  if (job->pipeline->fd < 0) return EBADF;
  if (job->streaming) return failure_now(job->pipeline) != 0 ? ECANCELED : 0;
  if (const int error = become_head(job)) return error;
  return flush_streaming(job);
}

uint64_t job_written(const PipelineJob* job) { return job->flushed + job->buffer.size(); }

uint64_t job_index(const PipelineJob* job) { return job->index; }

Pipeline* pipeline_open(int threads, int sink_fd, uint64_t sink_offset) {
  auto p = std::make_unique<Pipeline>();
  p->threads = threads < 1 ? 1 : threads;
  p->window_jobs = 2 * static_cast<size_t>(p->threads);
  p->held_budget = 2 * static_cast<uint64_t>(p->threads) * PIPELINE_JOB_BYTES;
  p->fd = sink_fd;
  p->offset = sink_offset;
  if (!inline_mode(p.get())) {
    try {
      for (int i = 0; i < p->threads; ++i) p->workers.emplace_back(worker_loop, p.get());
    } catch (const std::system_error&) {
      {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->closing = true;
      }
      p->work_ready.notify_all();
      for (std::thread& w : p->workers) w.join();
      return nullptr;
    }
  }
  return p.release();
}

int pipeline_submit(Pipeline* p, PipelineWork work, PipelineCommit commit) {
  std::unique_lock<std::mutex> lock(p->mutex);
  if (p->failure == 0 && p->window.size() >= p->window_jobs) {
    p->producer_waiting = true;
    p->changed.wait(lock, [&] {
      return p->failure != 0 || p->window.size() <= p->window_jobs / 2;
    });
    p->producer_waiting = false;
  }
  if (p->failure != 0) return p->failure;
  auto owned = std::make_unique<PipelineJob>();
  PipelineJob* job = owned.get();
  job->pipeline = p;
  job->index = p->next_index++;
  job->work = std::move(work);
  job->commit = std::move(commit);
  p->window.push_back(std::move(owned));
  if (inline_mode(p)) {
    lock.unlock();
    run_work(job);
    lock.lock();
    job->done = true;
    commit_ready(p, lock);
  } else {
    p->queue.push_back(job);
    p->work_ready.notify_one();
  }
  return 0;
}

int pipeline_finish(Pipeline* p, uint64_t* end_offset) {
  std::unique_ptr<Pipeline> owner(p);
  {
    std::unique_lock<std::mutex> lock(p->mutex);
    p->finishing = true;
    p->changed.wait(lock, [&] { return p->window.empty(); });
    p->closing = true;
  }
  p->work_ready.notify_all();
  for (std::thread& w : p->workers) w.join();
  if (end_offset != nullptr) *end_offset = p->offset;
  return p->failure;
}

void pipeline_set_window(Pipeline* p, size_t jobs) {
  std::lock_guard<std::mutex> lock(p->mutex);
  p->window_jobs = std::max(jobs, 2 * static_cast<size_t>(p->threads));
  p->changed.notify_all();
}

int pipeline_failure(const Pipeline* p) {
  return failure_now(p);
}

int pipeline_commit_write(Pipeline* p, const void* bytes, size_t size) {
  if (p->fd < 0) return EBADF;
  if (failure_now(p) != 0) return ECANCELED;
  if (size == 0) return 0;
  const int error = pwrite_all(p->fd, static_cast<const uint8_t*>(bytes), size, p->commit_end);
  if (error != 0) {
    std::lock_guard<std::mutex> lock(p->mutex);
    set_failure(p, error);
    return error;
  }
  p->commit_end += size;
  return 0;
}
