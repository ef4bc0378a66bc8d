// The ordered pipeline: commits and bytes in submission order whatever the
// job durations and thread count, streaming at the head beyond the job
// budget, rewind and reserve/patch in memory and at the head, failures.
#include "common/pipeline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "archive/support.h"
#include "support/fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A temporary sink file, removed on destruction.
struct SinkFile {
  std::string path;
  int fd = -1;
  SinkFile() {
    path = testing::TempDir() + "/pipeline_sink_XXXXXX";
    fd = mkstemp(path.data());
  }
  ~SinkFile() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  Bytes contents() const {
    Bytes out;
    uint8_t buf[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
      at += n;
    }
    return out;
  }
};

// The bytes job i writes: a length and a pattern that depend on i only.
Bytes job_bytes(uint64_t i) {
  Bytes b(static_cast<size_t>((i * 7919) % 5000 + (i % 3 == 0 ? 0 : 1)));
  for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 31 + k);
  return b;
}

struct RunResult {
  Bytes sink;
  std::vector<uint64_t> commits;
  uint64_t end = 0;
  int status = -1;
};

// Runs `jobs` jobs of job_bytes, each sleeping a pseudo-random time, with the
// given thread count; the sink starts at 100.
RunResult run_jobs(int threads, int jobs) {
  SinkFile sink;
  RunResult r;
  {
    Pipeline* p = pipeline_open(threads, sink.fd, 100);
    if (p == nullptr) return r;
    for (int i = 0; i < jobs; ++i) {
      const uint64_t index = static_cast<uint64_t>(i);
      const int rc = pipeline_submit(
          p,
          [index](PipelineJob* job) {
            std::this_thread::sleep_for(std::chrono::microseconds((index * 2654435761u) % 700));
            const Bytes b = job_bytes(index);
            return job_write(job, b.data(), b.size());
          },
          [&r, index](int status) {
            r.commits.push_back(index);
            return status;
          });
      if (rc != 0) break;
    }
    r.status = pipeline_finish(p, &r.end);
  }
  r.sink = sink.contents();
  return r;
}

TEST(Pipeline, CommitsAndBytesInSubmissionOrderForEveryThreadCount) {
  Bytes expected(100, 0);
  std::vector<uint64_t> order;
  for (uint64_t i = 0; i < 60; ++i) {
    const Bytes b = job_bytes(i);
    expected.insert(expected.end(), b.begin(), b.end());
    order.push_back(i);
  }
  for (int threads : {1, 2, 8}) {
    const RunResult r = run_jobs(threads, 60);
    EXPECT_EQ(r.status, 0) << threads;
    EXPECT_EQ(r.commits, order) << threads;
    EXPECT_EQ(r.end, expected.size()) << threads;
    // The sink file holds zeros before the start offset.
    EXPECT_TRUE(r.sink == expected) << threads;
  }
}

// A commit may append bytes after its job's own: they land between that job
// and the next one, carry what earlier commits saw (here a running count),
// and move the end on; once the pipeline failed, it is refused.
TEST(PipelineThreads, CommitWritesLandAfterTheirJobInOrder) {
  for (int threads : {1, 2, 8}) {
    SinkFile sink;
    Pipeline* p = pipeline_open(threads, sink.fd, 10);
    ASSERT_NE(p, nullptr);
    Bytes expected(10, 0);
    uint8_t count = 0;
    uint8_t seen = 0;  // touched by commits only
    for (uint64_t i = 0; i < 40; ++i) {
      const Bytes b = job_bytes(i);
      expected.insert(expected.end(), b.begin(), b.end());
      if (i % 3 != 1) expected.insert(expected.end(), {static_cast<uint8_t>(0xA0 + i), count++});
      ASSERT_EQ(pipeline_submit(
                    p,
                    [i](PipelineJob* job) {
                      std::this_thread::sleep_for(std::chrono::microseconds((i * 2654435761u) % 500));
                      const Bytes own = job_bytes(i);
                      return job_write(job, own.data(), own.size());
                    },
                    [i, p, &seen](int status) {
                      if (status != 0 || i % 3 == 1) return status;
                      const uint8_t tail[2] = {static_cast<uint8_t>(0xA0 + i), seen++};
                      const int rc = pipeline_commit_write(p, tail, 1);
                      return rc != 0 ? rc : pipeline_commit_write(p, tail + 1, 1);
                    }),
                0);
    }
    uint64_t end = 0;
    EXPECT_EQ(pipeline_finish(p, &end), 0);
    EXPECT_EQ(end, expected.size()) << threads;
    EXPECT_TRUE(sink.contents() == expected) << threads;
  }

  // Both jobs are accepted before the first one's commit fails the pipeline.
  SinkFile sink;
  Pipeline* p = pipeline_open(2, sink.fd, 0);
  ASSERT_NE(p, nullptr);
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  int after_failure = 0;
  ASSERT_EQ(pipeline_submit(
                p,
                [&](PipelineJob*) {
                  std::unique_lock<std::mutex> lock(m);
                  cv.wait(lock, [&] { return go; });
                  return 0;
                },
                [](int) { return 7; }),
            0);
  ASSERT_EQ(pipeline_submit(p, [](PipelineJob*) { return 0; },
                            [p, &after_failure](int) {
                              after_failure = pipeline_commit_write(p, "x", 1);
                              return 0;
                            }),
            0);
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  EXPECT_EQ(pipeline_finish(p, nullptr), 7);
  EXPECT_EQ(after_failure, ECANCELED);
  EXPECT_TRUE(sink.contents().empty());
}

// Lines printed by jobs come out in submission order, each job's lines
// together, exactly as a run with one thread prints them.
TEST(PipelineThreads, CapturedLinesReplayInOrder) {
  const std::string got = fixture::output_of_child([] {
    Pipeline* p = pipeline_open(8, -1, 0);
    for (int i = 0; i < 40; ++i) {
      pipeline_submit(
          p,
          [i](PipelineJob*) {
            std::this_thread::sleep_for(std::chrono::microseconds((i * 7717) % 900));
            print_out("o%d\n", i);
            if (i % 3 == 0) print_err("e%d\n", i);
            print_out("p%d\n", i);
            return 0;
          },
          nullptr);
    }
    pipeline_finish(p, nullptr);
  });
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    expected += "o" + std::to_string(i) + "\n";
    if (i % 3 == 0) expected += "e" + std::to_string(i) + "\n";
    expected += "p" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(got, expected);
}

// A job writing more than the in-memory budget streams once it is the head;
// the jobs around it keep their places.
TEST(PipelineThreads, JobLargerThanBudgetStreamsAtHead) {
  for (int threads : {1, 4}) {
    SinkFile sink;
    Pipeline* p = pipeline_open(threads, sink.fd, 0);
    ASSERT_NE(p, nullptr);
    const uint64_t big = PIPELINE_JOB_BYTES + 3 * 1000 * 1000 + 17;
    Bytes expected;
    for (int i = 0; i < 6; ++i) {
      const bool large = i == 2;
      const uint8_t fill = static_cast<uint8_t>('a' + i);
      expected.insert(expected.end(), large ? big : 1000, fill);
      ASSERT_EQ(pipeline_submit(
                    p,
                    [large, big, fill](PipelineJob* job) {
                      const Bytes piece(large ? 65537 : 1000, fill);
                      uint64_t left = large ? big : 1000;
                      while (left > 0) {
                        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
                        if (int rc = job_write(job, piece.data(), n)) return rc;
                        left -= n;
                      }
                      return job_written(job) == (large ? big : 1000) ? 0 : -1;
                    },
                    [](int status) { return status; }),
                0);
    }
    uint64_t end = 0;
    EXPECT_EQ(pipeline_finish(p, &end), 0);
    EXPECT_EQ(end, expected.size());
    EXPECT_TRUE(sink.contents() == expected) << threads;
  }
}

// Rewind and reserve/patch, for a job in memory, one streaming at the head
// because it outgrew its budget and one that asked to (job_stream): the job
// writes a tentative body, drops it, writes a header place, the final body,
// then fills in the header.
TEST(PipelineThreads, RewindAndPatchInMemoryAndAtHead) {
  struct Case {
    uint64_t body;
    bool stream;
  };
  for (int threads : {1, 3}) {
    for (const Case c : {Case{5000, false}, Case{PIPELINE_JOB_BYTES + 12345, false}, Case{5000, true}}) {
      const uint64_t body = c.body;
      const bool stream = c.stream;
      SinkFile sink;
      Pipeline* p = pipeline_open(threads, sink.fd, 7);
      ASSERT_NE(p, nullptr);
      Bytes expected(7, 0);
      for (int i = 0; i < 4; ++i) {
        const uint8_t fill = static_cast<uint8_t>('k' + i);
        const Bytes header = {'H', static_cast<uint8_t>('0' + i), 'H', 'H'};
        expected.insert(expected.end(), header.begin(), header.end());
        expected.insert(expected.end(), body, fill);
        ASSERT_EQ(pipeline_submit(
                      p,
                      [body, fill, header, stream](PipelineJob* job) {
                        if (stream && job_stream(job) != 0) return -6;
                        const Bytes tentative(body + 999, 'x');
                        if (int rc = job_write(job, tentative.data(), tentative.size())) return rc;
                        if (int rc = job_rewind(job)) return rc;
                        if (job_written(job) != 0) return -1;
                        uint64_t at = 99;
                        if (int rc = job_reserve(job, header.size(), &at)) return rc;
                        if (at != 0) return -2;
                        const Bytes b(body, fill);
                        if (int rc = job_write(job, b.data(), b.size())) return rc;
                        if (job_patch(job, 1, header.data() + 1, 3) != 0) return -3;
                        if (job_patch(job, 0, header.data(), 1) != 0) return -4;
                        // Past what was written: refused.
                        if (job_patch(job, body + 2, header.data(), 3) != EINVAL) return -5;
                        return 0;
                      },
                      [](int status) { return status; }),
                  0);
      }
      uint64_t end = 0;
      EXPECT_EQ(pipeline_finish(p, &end), 0) << threads << " " << body << " " << stream;
      EXPECT_EQ(end, expected.size());
      EXPECT_TRUE(sink.contents() == expected) << threads << " " << body << " " << stream;
    }
  }
}

// A commit that fails stops the pipeline: later submits return its value at
// once, jobs already accepted are still committed (but print nothing), and
// finish returns the failure.  A sink that cannot be written fails likewise
// with its errno.
TEST(PipelineThreads, FailurePropagates) {
  for (int threads : {1, 4}) {
    SinkFile sink;
    CapturedMessages lines;
    std::vector<int> commits;
    std::mutex m;
    Pipeline* p = pipeline_open(threads, sink.fd, 0);
    ASSERT_NE(p, nullptr);
    int first_refused = -1;
    for (int i = 0; i < 50; ++i) {
      const int rc = pipeline_submit(
          p,
          [i](PipelineJob* job) {
            const uint8_t b = static_cast<uint8_t>(i);
            return job_write(job, &b, 1);
          },
          [i, p, &commits, &m](int status) {
            std::lock_guard<std::mutex> lock(m);
            commits.push_back(i);
            if (i > 5 && pipeline_failure(p) == 0) return -1;  // never: 5 fails first
            return i == 5 ? 42 : status;
          });
      if (rc != 0) {
        EXPECT_EQ(rc, 42);
        first_refused = i;
        break;
      }
    }
    EXPECT_EQ(pipeline_finish(p, nullptr), 42);
    ASSERT_GT(first_refused, 5) << threads;
    // Every accepted job was committed once, in order.
    ASSERT_EQ(commits.size(), static_cast<size_t>(first_refused)) << threads;
    for (size_t i = 0; i < commits.size(); ++i) EXPECT_EQ(commits[i], static_cast<int>(i));
    // Bytes up to the failing job's own reached the sink, none after.
    EXPECT_EQ(sink.contents(), (Bytes{0, 1, 2, 3, 4, 5})) << threads;
  }

  // The sink is a read-only descriptor: the first commit's write fails.
  SinkFile sink;
  const int ro = open(sink.path.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  Pipeline* p = pipeline_open(2, ro, 0);
  int seen = -1;
  int rc = 0;
  for (int i = 0; i < 20 && rc == 0; ++i)
    rc = pipeline_submit(
        p, [](PipelineJob* job) { return job_write(job, "abc", 3); },
        [&seen, p](int) {
          if (seen < 0) seen = pipeline_failure(p);
          return 0;
        });
  EXPECT_EQ(pipeline_finish(p, nullptr), EBADF);
  EXPECT_EQ(seen, EBADF);
  close(ro);
}

// Without a sink, jobs bring only messages and counters; writing is refused.
TEST(Pipeline, SinklessJobsCannotWrite) {
  CapturedMessages lines;
  int sum = 0;
  {
    MessageCapture capture(&lines);
    Pipeline* p = pipeline_open(1, -1, 0);
    for (int i = 1; i <= 3; ++i)
      pipeline_submit(
          p,
          [i](PipelineJob* job) {
            print_out("%d\n", i);
            return job_write(job, "x", 1) == EBADF ? i : -1;
          },
          [&sum](int status) {
            sum += status;
            return 0;
          });
    EXPECT_EQ(pipeline_finish(p, nullptr), 0);
  }
  EXPECT_EQ(sum, 6);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "1\n2\n3\n");
}

// A wide window lets later jobs run while the head is slow, and the output
// that done jobs hold while they wait for the head stays within 2 * threads
// job budgets: beyond it only the head may start.
TEST(PipelineThreads, WideWindowRunsAheadOfSlowHeadWithinBudget) {
  SinkFile sink;
  Pipeline* p = pipeline_open(2, sink.fd, 0);
  ASSERT_NE(p, nullptr);
  pipeline_set_window(p, 200);
  std::mutex m;
  std::condition_variable cv;
  int small_done = 0, big_done = 0;
  bool release = false;
  std::vector<int> statuses;
  auto record = [&](int status) {
    statuses.push_back(status);
    return 0;
  };
  // The first head waits for 100 later jobs; they can run only ahead of it.
  ASSERT_EQ(pipeline_submit(p, [&](PipelineJob*) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return small_done >= 100; }) ? 0 : 1;
  }, record), 0);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(pipeline_submit(p, [&](PipelineJob* job) {
      const int rc = job_write(job, "small", 5);
      std::lock_guard<std::mutex> lock(m);
      ++small_done;
      cv.notify_all();
      return rc;
    }, record), 0);
  }
  // The second head waits to be released; ten jobs of a whole budget each follow it.
  ASSERT_EQ(pipeline_submit(p, [&](PipelineJob*) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; }) ? 0 : 1;
  }, record), 0);
  const Bytes whole(PIPELINE_JOB_BYTES, 7);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(pipeline_submit(p, [&](PipelineJob* job) {
      const int rc = job_write(job, whole.data(), whole.size());
      std::lock_guard<std::mutex> lock(m);
      ++big_done;
      cv.notify_all();
      return rc;
    }, record), 0);
  }
  {
    std::unique_lock<std::mutex> lock(m);
    // Four done jobs hold the budget of two threads; no fifth may start.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return big_done >= 4; }));
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return big_done > 4; });
    EXPECT_EQ(big_done, 4);
    release = true;
    cv.notify_all();
  }
  uint64_t end = 0;
  EXPECT_EQ(pipeline_finish(p, &end), 0);
  EXPECT_EQ(end, 100 * 5 + 10 * PIPELINE_JOB_BYTES);
  EXPECT_EQ(statuses, std::vector<int>(112, 0));
}

}  // namespace
