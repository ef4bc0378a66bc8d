// Test fixtures: an archive writer and reader of their own, damage helpers,
// a program runner and file helpers.  See fixture.h.
#include "support/fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/checksum.h"
#include "archive/compress.h"
#include "bch/encoder.h"

namespace fixture {

namespace {

void le(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t get_le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

constexpr uint32_t FLAG_PASSTHROUGH = 1u << 17;
constexpr uint32_t FLAG_ECC = 1u << 18;

}  // namespace

uint32_t crc32_bitwise(const uint8_t* data, size_t length) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

Bytes entry_header(const std::string& name, uint32_t flags, uint64_t data_size,
                   uint64_t stored_size, uint64_t blob_size, const uint8_t sha256[32],
                   uint32_t mode, int64_t mtime, uint16_t crc16) {
  Bytes h;
  le(h, name.size(), 2);
  le(h, flags, 4);
  le(h, data_size, 8);
  le(h, stored_size, 8);
  le(h, blob_size, 8);
  h.insert(h.end(), sha256, sha256 + 32);
  le(h, mode, 4);
  le(h, static_cast<uint64_t>(mtime), 8);
  le(h, crc16, 2);
  le(h, crc32_bitwise(h.data(), h.size()), 4);
  return h;
}

Built build_archive(const std::vector<Entry>& entries, uint32_t archive_info, uint8_t version) {
  Built built;
  Bytes& out = built.bytes;
  out = {'K', 'S', 'T', 'O', version, 0};
  le(out, archive_info, 4);
  out.resize(16, 0);

  for (const Entry& e : entries) {
    Bytes blob = e.data;
    if (e.compression != 0) {
      if (!e.member.empty()) {
        blob = e.member;
      } else {
        uint8_t* member = nullptr;
        uint64_t size = 0;
        if (compress_blob(e.data.data(), e.data.size(), e.compression, &member, &size) == 0) {
          blob.assign(member, member + size);
          std::free(member);
        } else {
          ADD_FAILURE() << "compress_blob failed for " << e.name;
        }
      }
    }

    const BchPoly* poly = nullptr;
    Bytes stored = blob;
    if (e.poly_id != 0) {
      poly = bch_poly_by_id(e.poly_id);
      if (poly == nullptr) {
        ADD_FAILURE() << "unknown poly id " << e.poly_id;
      } else {
        stored.assign(bch_encoded_size(blob.size(), poly), 0);
        if (bch_encode_blob(blob.data(), blob.size(), poly, stored.data()) != stored.size())
          ADD_FAILURE() << "bch_encode_blob failed for " << e.name;
      }
    }

    uint32_t flags = static_cast<uint32_t>(e.compression) | e.extra_flags;
    if (e.passthrough) flags |= FLAG_PASSTHROUGH;
    if (poly != nullptr)
      flags |= FLAG_ECC | (uint32_t{poly->id} & 0xffu) << 8 | (uint32_t{poly->id} >> 8) << 24;
    if (e.flags) flags = *e.flags;

    uint8_t digest[32];
    sha256_buffer(e.data.data(), e.data.size(), digest);
    if (e.bad_digest) digest[0] ^= 1;

    Placed placed;
    placed.header_offset = out.size();
    placed.stored_size = stored.size();
    placed.blob_size = blob.size();
    placed.poly = poly;
    const Bytes header = entry_header(
        e.name, flags, e.data_size.value_or(e.data.size()), e.stored_size.value_or(stored.size()),
        e.blob_size.value_or(blob.size()), digest, e.mode, e.mtime,
        crc16_compute(blob.data(), blob.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), e.name.begin(), e.name.end());
    placed.stored_offset = out.size();
    out.insert(out.end(), stored.begin(), stored.end());
    built.entries.push_back(placed);
  }
  out.push_back(0);
  out.push_back(0);
  return built;
}

bool parse_archive(const Bytes& bytes, RawArchive* out, std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  *out = RawArchive{};
  if (bytes.size() < 16 || std::memcmp(bytes.data(), "KSTO", 4) != 0) return fail("bad magic");
  out->header.assign(bytes.begin(), bytes.begin() + 16);
  uint64_t pos = 16;
  for (;;) {
    if (bytes.size() - pos < 2) return fail("no end marker");
    if (get_le(&bytes[pos], 2) == 0) {
      if (pos + 2 != bytes.size()) return fail("bytes after the end marker");
      return true;
    }
    if (bytes.size() - pos < 80) return fail("short entry header");
    RawEntry e;
    e.offset = pos;
    e.header.assign(bytes.begin() + pos, bytes.begin() + pos + 80);
    const uint8_t* h = e.header.data();
    if (crc32_bitwise(h, 76) != get_le(h + 76, 4)) return fail("header CRC-32 mismatch");
    const uint64_t name_len = get_le(h, 2);
    e.flags = static_cast<uint32_t>(get_le(h + 2, 4));
    e.data_size = get_le(h + 6, 8);
    e.stored_size = get_le(h + 14, 8);
    e.blob_size = get_le(h + 22, 8);
    std::memcpy(e.sha256, h + 30, 32);
    pos += 80;
    if (bytes.size() - pos < name_len) return fail("short name");
    e.name.assign(reinterpret_cast<const char*>(&bytes[pos]), name_len);
    pos += name_len;
    if (bytes.size() - pos < e.stored_size) return fail("short stored bytes");
    e.stored.assign(bytes.begin() + pos, bytes.begin() + pos + e.stored_size);
    pos += e.stored_size;
    out->entries.push_back(std::move(e));
  }
}

std::vector<Codeword> codewords(uint64_t blob_size, const BchPoly* poly) {
  const uint64_t k = bch_data_bytes(poly);
  const uint64_t p = bch_parity_bytes(poly);
  std::vector<Codeword> result;
  if (blob_size == 0) return {{0, p}};
  for (uint64_t done = 0, offset = 0; done < blob_size;) {
    const uint64_t s = std::min(k, blob_size - done);
    result.push_back({offset, s + p});
    offset += s + p;
    done += s;
  }
  return result;
}

void flip_bit(Bytes& archive, const Placed& e, uint64_t byte, int bit) {
  ASSERT_LT(byte, e.stored_size);
  archive[e.stored_offset + byte] ^= static_cast<uint8_t>(0x80u >> bit);
}

void flip_per_codeword(Bytes& archive, const Placed& e, int count, uint64_t first) {
  ASSERT_NE(e.poly, nullptr);
  for (const Codeword& cw : codewords(e.blob_size, e.poly)) {
    // Only bits that belong to the codeword: data bits and the first r
    // parity bits, never the padding at the end of the last parity byte.
    const uint64_t bits = (cw.size - bch_parity_bytes(e.poly)) * 8 + e.poly->parity_bits;
    for (int i = 0; i < count; ++i) {
      const uint64_t q = (first + static_cast<uint64_t>(i) * 37) % bits;
      archive[e.stored_offset + cw.offset + q / 8] ^= static_cast<uint8_t>(0x80u >> (q % 8));
    }
  }
}

Bytes pseudo_random(size_t length, uint32_t seed) {
  Bytes out(length);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

Entry entry(const std::string& name, Bytes data, int compression, uint16_t poly_id, uint32_t mode) {
  Entry e;
  e.name = name;
  e.data = std::move(data);
  e.compression = compression;
  e.poly_id = poly_id;
  e.mode = mode;
  return e;
}

Entry node(const std::string& name, const Bytes& data, uint32_t mode) { return entry(name, data, 0, 0, mode); }

Bytes text_like(size_t length, uint32_t seed) {
  static const char* const words[] = {"error ", "correcting ", "archive ", "entry ", "blob ",
                                      "codeword ", "parity ", "heal ", "scrub\n", "bits "};
  Bytes out;
  uint32_t x = seed | 1;
  while (out.size() < length) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 10];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(length);
  return out;
}

std::string make_temp_dir() {
  std::string base = testing::TempDir();
  if (base.empty() || base.back() != '/') base += '/';
  std::string templ = base + "kesto-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return base;
  }
  // Without symbolic links, so that the path equals what the kernel reports
  // as a process's working directory.
  char* real = realpath(buf.data(), nullptr);
  if (real == nullptr) return buf.data();
  std::string result = real;
  std::free(real);
  return result;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // A tree whose paths outgrow PATH_MAX (a deep tree) is beyond remove_all;
  // rm walks it relative to its directories.
  if (ec) run_program({"rm", "-rf", "--", path});
}

Bytes read_file(const std::string& path) {
  Bytes bytes;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or an error such as reading a directory
    bytes.insert(bytes.end(), buf, buf + n);
  }
  close(fd);
  return bytes;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void write_file_with_dirs(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_file(path, bytes);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = item.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

int exit_status_with_spare_memory(uint64_t spare, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit lim{now + spare, now + spare};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(120);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::string output_of_child(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return "";
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  const std::string out = pid < 0 ? "" : read_until_end(fds[0]);
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return out;
}

std::string read_until_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO on a pty once the child has gone
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

RunResult run_in(const std::string& cwd, const std::string& program, std::vector<std::string> args,
                 RunOptions options) {
  args.insert(args.begin(), program);
  if (options.cwd.empty()) options.cwd = cwd;
  return run_program(args, options);
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* program = args[0];
  if (!options.argv0.empty()) args[0] = const_cast<char*>(options.argv0.c_str());

  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
    for (const std::string& entry : options.env) putenv(const_cast<char*>(entry.c_str()));
    if (options.file_size_limit >= 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    execvp(program, args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  struct rusage usage {};
  while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  result.max_rss_kib = usage.ru_maxrss;
  return result;
}

Background start_background(const std::vector<std::string>& argv, const RunOptions& options) {
  Background child;
  int out_pipe[2];
  if (pipe(out_pipe) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return child;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return child;
  }
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    close(out_pipe[1]);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const std::string& entry : options.env) putenv(const_cast<char*>(entry.c_str()));
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  child.pid = pid;
  child.out_fd = out_pipe[0];
  return child;
}

std::string read_line(const Background& child) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = read(child.out_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

int stop_background(Background& child, int sig) {
  int ended = -1;
  if (child.pid > 0 && kill(child.pid, sig) == 0) {
    int wstatus = 0;
    pid_t r;
    while ((r = waitpid(child.pid, &wstatus, 0)) < 0 && errno == EINTR) {
    }
    if (r == child.pid) ended = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  }
  if (child.out_fd >= 0) close(child.out_fd);
  child = Background{};
  return ended;
}

std::string signal_name(const testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); }

const std::string& lzip_program() {
  static const std::string program = [] {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string candidate = dirs.substr(start, end - start) + "/lzip.lzip";
      if (end > start && access(candidate.c_str(), X_OK) == 0) return std::string("lzip.lzip");
      start = end + 1;
    }
    return std::string("lzip");
  }();
  return program;
}

Bytes lzip_member(const Bytes& data, int level) {
  const std::string dir = make_temp_dir();
  const std::string input = dir + "/input";
  write_file(input, data);
  const RunResult r =
      run_program({lzip_program(), "-" + std::to_string(level), "-c", input});
  remove_tree(dir);
  if (r.status != 0) return {};
  return Bytes(r.out.begin(), r.out.end());
}

}  // namespace fixture
