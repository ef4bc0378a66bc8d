// Throughput and peak memory of whole kesto runs: a tree of large files
// (half incompressible, half text-like) is stored with -c, listed with -t,
// tested with -T and extracted with -x.  Peak memory is the child's maximum
// resident set size; each figure is the best of three runs.
//
//   kesto_tool_bench [path/to/kesto or ""] [files] [MiB per file]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Looks beside the benchmark's own directory: /b/bench/x gives /b/bench/../kesto/kesto. The bare
// name is the fallback when the link can't be read or holds no slash.
std::string default_tool() {
  char self[4096];
  // The buffer keeps one byte free because readlink doesn't terminate what it writes.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "kesto";
  self[n] = '\0';
  const std::string exe(self);
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "kesto";
  return exe.substr(0, slash) + "/../kesto/kesto";
}

// A steady clock has an arbitrary starting point, so only differences between two calls mean
// anything, but clock adjustments can't distort them.
double now() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// The outcome of one child: status is its exit code, or -1 if it didn't exit normally, and
// peak_kib is in KiB as Linux reports it.
struct Run {
  double seconds;
  long peak_kib;
  int status;
};

// Runs argv in dir with its output discarded.
Run run(const std::vector<std::string>& args, const std::string& dir) {
  const double t0 = now();
  const pid_t pid = fork();
  if (pid == 0) {
    // Changing directory in the child alone lets the steps use short relative names such as
    // a.kesto while the parent stays where it was.
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    // execv takes pointers to non-const characters but doesn't modify the strings, so the cast
    // does no harm.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit skips exit handlers and leaves the stdio buffers copied
    // from the parent unflushed, so no text appears twice.
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  return {now() - t0, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Even-numbered files get random bytes and odd ones words. Every file has the same size, so one
// buffer is refilled for each.
void write_tree(const std::string& root, int files, uint64_t size) {
  std::filesystem::create_directories(root + "/tree/sub");
  static const char* words[] = {"archive ", "entry ", "codeword ", "parity ", "blob ",
                                "heal ",    "bit ",   "error ",    "data ",   "name "};
  uint32_t x = 2463534242u;
  std::vector<uint8_t> data(size);
  for (int i = 0; i < files; ++i) {
    if (i % 2 == 0) {
      for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
      }
    } else {
      size_t used = 0;
      while (used < size) {
        x = x * 1103515245u + 12345u;
        // The low bits of this generator repeat after short periods, so the word is chosen from
        // the upper half of x.
        const char* w = words[(x >> 16) % 10];
        for (size_t k = 0; w[k] != '\0' && used < size; ++k) data[used++] = static_cast<uint8_t>(w[k]);
      }
    }
    // Files 0, 3, 6 and so on go into sub, which therefore receives both kinds of content: f0 is
    // random and f3 is text.
    const std::string path = root + "/tree/" + (i % 3 == 0 ? "sub/" : "") + "f" + std::to_string(i);
    FILE* f = std::fopen(path.c_str(), "wb");
    // fclose is checked too, since buffered data may be written, and fail, only at that point.
    if (f == nullptr || std::fwrite(data.data(), 1, size, f) != size || std::fclose(f) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = argc > 1 && argv[1][0] != '\0' ? argv[1] : default_tool();
  const int files = argc > 2 ? std::atoi(argv[2]) : 8;
  const uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4;
  const uint64_t size = mib << 20;
  char templ[] = "/tmp/kesto-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = templ;
  write_tree(dir, files, size);
  const double total_mib = static_cast<double>(files) * static_cast<double>(mib);
  std::printf("kesto %s: %d files of %llu MiB (half random, half text), %.0f MiB in all\n",
              tool.c_str(), files, static_cast<unsigned long long>(mib), total_mib);

  struct Step {
    const char* label;
    std::vector<std::string> args;
    bool fresh_output;
  };
  // The order matters: list, test and extract read the a.kesto left by the first step. The stored
  // variant has its own name so that it doesn't replace that archive.
  const std::vector<Step> steps = {
      {"create -c (level 6, t=8)", {tool, "-c", "a.kesto", "tree"}, false},
      {"create -c -0 -e 0 (stored)", {tool, "-c", "raw.kesto", "-0", "-e", "0", "tree"}, false},
      {"list -t", {tool, "-t", "a.kesto"}, false},
      {"test -T", {tool, "-T", "a.kesto"}, false},
      {"extract -x", {tool, "-x", "a.kesto", "-C", "out"}, true},
  };
  for (const Step& step : steps) {
    // The huge starting time makes the first run replace this placeholder.
    Run best{1e30, 0, 0};
    for (int rep = 0; rep < 3; ++rep) {
      // Done before run starts its clock, so each extraction finds an empty directory and the
      // cleanup isn't timed.
      if (step.fresh_output) {
        std::filesystem::remove_all(dir + "/out");
        std::filesystem::create_directories(dir + "/out");
      }
      const Run r = run(step.args, dir);
      if (r.seconds < best.seconds) best = r;
      if (r.peak_kib > best.peak_kib) best.peak_kib = r.peak_kib;
      if (r.status != 0) best.status = r.status;
    }
    std::printf("  %-28s %8.3f s  %8.1f MiB/s  peak %7.1f MiB  exit %d\n", step.label,
                best.seconds, total_mib / best.seconds, best.peak_kib / 1024.0, best.status);
  }
  struct stat st {};
  // Compares the archive from the first step with the size of the input tree; raw.kesto isn't
  // counted.
  if (stat((dir + "/a.kesto").c_str(), &st) == 0)
    std::printf("  archive %.1f MiB (%.1f%% of the data)\n", st.st_size / 1048576.0,
                100.0 * static_cast<double>(st.st_size) / (total_mib * 1048576.0));
  // Removes the tree, both archives and the extracted copy together.
  std::filesystem::remove_all(dir);
  return 0;
}
