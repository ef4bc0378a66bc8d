// Throughput and peak memory of whole kesto_heal runs.  Writes an archive of
// large protected entries, then times the tool on it: a scrub of the intact
// archive, a heal with one bit error per codeword, and a re-encode at
// another level.  Peak memory is the child's maximum resident set size.
//
//   heal_tool_bench [path/to/kesto_heal or ""] [entries] [MiB per entry]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/checksum.h"
#include "archive/format.h"
#include "bch/encoder.h"
#include "bch/registry.h"

namespace {

// Finds the tool relative to the running benchmark rather than the current directory: /b/bench/x
// gives /b/bench/../heal/kesto_heal. If the link can't be read, the bare name is returned.
std::string default_tool() {
  char self[4096];
  // readlink adds no terminator, so one byte is held back for the one written below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "kesto_heal";
  self[n] = '\0';
  const std::string exe(self);
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "kesto_heal";
  return exe.substr(0, slash) + "/../heal/kesto_heal";
}

// Records where an entry's codewords lie, so that damage can reach them without parsing the
// archive again.
struct Placed {
  long offset;  // first stored byte
  uint64_t blob_size;
  const BchPoly* poly;
};

// Writes `count` raw entries of `size` random bytes under poly; returns where
// their stored bytes start.
std::vector<Placed> write_archive(const char* path, int count, uint64_t size,
                                  const BchPoly* poly) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::perror(path);
    std::exit(1);
  }
  write_archive_header(f, 0, ARCHIVE_VERSION);
  std::vector<uint8_t> data(size);
  // Every entry has the same size and code, so one pair of buffers serves them all.
  std::vector<uint8_t> stored(bch_encoded_size(size, poly));
  std::vector<Placed> placed;
  // The xorshift state must not be zero, or it would stay zero. It carries over from entry to
  // entry, so their contents differ while each run of the benchmark produces the same archive.
  uint32_t x = 12345;
  for (int i = 0; i < count; ++i) {
    for (auto& b : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    bch_encode_blob(data.data(), size, poly, stored.data());
    std::string name = "entry" + std::to_string(i);
    EntryInfo info{};
    info.name = name.data();
    info.flags = entry_with_poly_id(ENTRY_FLAG_ECC, poly->id);
    // Nothing is compressed here, so blob and data are the same bytes and both sizes agree.
    info.data_size = info.blob_size = size;
    info.stored_size = stored.size();
    sha256_buffer(data.data(), size, info.sha256);
    info.mode = 0100644;
    info.crc16 = crc16_compute(data.data(), size);
    write_entry_header(f, &info);
    // The position has to be taken between header and stored bytes, since damage adds its codeword
    // offsets to it.
    placed.push_back({std::ftell(f), size, poly});
    std::fwrite(stored.data(), 1, stored.size(), f);
  }
  std::fputc(0, f);
  std::fputc(0, f);
  std::fclose(f);
  return placed;
}

// One bit error in every codeword of every entry.
void damage(const char* path, const std::vector<Placed>& placed) {
  // This mode updates in place; a mode starting with w would empty the archive.
  FILE* f = std::fopen(path, "r+b");
  for (const Placed& p : placed) {
    const uint64_t k = bch_data_bytes(p.poly);
    const uint64_t step = k + bch_parity_bytes(p.poly);
    for (uint64_t at = 0, done = 0; done < p.blob_size; at += step, done += k) {
      // Targets byte 7 of each codeword. The seek also separates the previous write from the next
      // read, which C requires on an update stream.
      std::fseek(f, p.offset + static_cast<long>(at + 7), SEEK_SET);
      const int c = std::fgetc(f);
      // Reading moved the position on by one, so it is set back to overwrite the same byte; C also
      // demands a seek between a read and a write.
      std::fseek(f, p.offset + static_cast<long>(at + 7), SEEK_SET);
      std::fputc(c ^ 0x10, f);
    }
  }
  std::fclose(f);
}

// Takes args by value because the tool's path is put in front as argv[0]. The pointers are
// collected only after that insertion, which may move the strings.
void run(const char* label, const std::string& tool, std::vector<std::string> args,
         double mib) {
  args.insert(args.begin(), tool);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Without this flush the child would inherit the buffered text, and its freopen would print it a
  // second time.
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only standard output is discarded, so the tool's error messages remain visible. Status 127
    // marks a failed redirection or exec.
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child; getrusage for children would carry the highest peak
  // over from earlier runs.
  wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // On Linux ru_maxrss is in KiB, hence the division by 1024. An exit of -1 means that the child
  // didn't end by a normal exit, for example on a signal.
  std::printf("%-34s exit %d  %7.3f s  %8.1f MiB/s  peak RSS %7.1f MiB\n", label,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds, mib / seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  // An empty first argument also selects the default, so the later arguments can be given without
  // naming a tool.
  const std::string tool = argc > 1 && argv[1][0] != '\0' ? argv[1] : default_tool();
  const int count = argc > 2 ? std::atoi(argv[2]) : 8;
  const uint64_t mib_per_entry = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8;
  const uint64_t size = mib_per_entry << 20;
  const double mib = static_cast<double>(count) * static_cast<double>(mib_per_entry);
  crc32_init();

  char dir[] = "/tmp/kesto-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/bench.kesto";
  std::printf("kesto_heal on %d entries of %llu MiB (%.0f MiB of data), %s\n", count,
              static_cast<unsigned long long>(mib_per_entry), mib, tool.c_str());

  const BchPoly* t8 = bch_poly_by_id(0x0050);  // m=22, t=8, the fallback for large blobs
  // All five runs name this one archive, so order matters: the intact scrub has to come before
  // damage alters the file.
  const std::vector<Placed> placed = write_archive(path.c_str(), count, size, t8);
  run("scrub, intact (0050, t=8)", tool, {path}, mib);
  damage(path.c_str(), placed);
  run("heal, 1 error per codeword", tool, {path}, mib);
  run("re-encode -e 6 (0052, t=32)", tool, {path, "-e", "6"}, mib);
  run("re-encode poly=0016 (k=463)", tool, {path, "poly=0016"}, mib);
  run("strip -e 0", tool, {path, "-e", "0"}, mib);

  // rmdir removes only an empty directory, so the archive goes first.
  std::remove(path.c_str());
  rmdir(dir);
  return 0;
}
