// Overhead of the ordered pipeline per job: many tiny jobs (a few bytes and
// one line each, as for a tree of empty files) and fewer larger ones (64 KiB
// of output, some work), at several thread counts, to a sink file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/support.h"
#include "bench/timing.h"
#include "common/pipeline.h"

namespace {

double run(int threads, int jobs, size_t bytes, int spin) {
  char path[] = "/tmp/pipeline_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::exit(1);
  unlink(path);
  const std::vector<uint8_t> out(bytes, 'x');
  uint64_t committed = 0;
  const auto start = bench::Clock::now();
  Pipeline* p = pipeline_open(threads, fd, 0);
  for (int i = 0; i < jobs; ++i)
    pipeline_submit(
        p,
        [&out, spin](PipelineJob* job) {
          volatile uint64_t x = 0;
          for (int k = 0; k < spin; ++k) x = x + static_cast<uint64_t>(k);
          uint64_t at = 0;
          job_reserve(job, 16, &at);
          job_write(job, out.data(), out.size());
          job_patch(job, at, "0123456789abcdef", 16);
          return 0;
        },
        [&committed](int) {
          ++committed;
          return 0;
        });
  pipeline_finish(p, nullptr);
  const double s = bench::seconds_since(start);
  close(fd);
  return s;
}

}  // namespace

int main() {
  std::printf("ordered pipeline, cost per job (online CPUs: %ld)\n", sysconf(_SC_NPROCESSORS_ONLN));
  for (int threads : {1, 2, 4, 8, 15}) {
    const double tiny = run(threads, 100000, 8, 0);
    const double mid = run(threads, 5000, 64 << 10, 200000);
    std::printf("-j %-2d  tiny jobs %6.2f us/job   64 KiB jobs with work %7.2f us/job\n", threads,
                tiny / 100000 * 1e6, mid / 5000 * 1e6);
  }
  return 0;
}
