// A FUSE file system for tests: it serves one file, read-only, as
// MOUNTPOINT/NAME (NAME the file's base name), and fails every read that
// touches one of the chosen byte ranges with EIO, as a disk with unreadable
// sectors does.  It runs in the foreground until unmounted or signalled.
//
//   kesto_eiofs [--fail FROM:TO]... [--delay MS] [--log FILE] FILE MOUNTPOINT
//
//   --fail FROM:TO  bytes [FROM, TO) are unreadable (decimal offsets)
//   --delay MS      every failing read waits MS milliseconds first, as a
//                   drive does that retries before it gives up
//   --log FILE      one line "OFFSET SIZE" per failing read, appended
//
// Reads go straight to the daemon (direct I/O, no page cache), so every
// read of the tool under test is seen here, at its own offset and size (the
// kernel splits large reads into requests of at most 128 KiB, and a read
// that fails after some bytes came back is short, as on a real device).
#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Range {
  uint64_t from, to;
};

struct Served {
  int fd = -1;
  std::string name;  // "/" + base name
  struct stat st {};
  std::vector<Range> fail;
  int delay_ms = 0;
  FILE* log = nullptr;
  std::mutex log_lock;
};

Served served;

bool touches_failure(uint64_t offset, uint64_t size) {
  for (const Range& r : served.fail)
    if (offset < r.to && r.from < offset + size) return true;
  return false;
}

void* op_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->use_ino = 0;
  return nullptr;
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (served.name != path) return -ENOENT;
  st->st_mode = S_IFREG | (served.st.st_mode & 0555);
  st->st_nlink = 1;
  st->st_size = served.st.st_size;
  st->st_uid = served.st.st_uid;
  st->st_gid = served.st.st_gid;
  st->st_mtim = served.st.st_mtim;
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  filler(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  filler(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  filler(buf, served.name.c_str() + 1, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int op_open(const char* path, struct fuse_file_info* fi) {
  if (served.name != path) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  fi->direct_io = 1;
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  if (touches_failure(static_cast<uint64_t>(offset), size)) {
    if (served.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(served.delay_ms));
    if (served.log != nullptr) {
      std::lock_guard<std::mutex> hold(served.log_lock);
      std::fprintf(served.log, "%lld %zu\n", static_cast<long long>(offset), size);
      std::fflush(served.log);
    }
    return -EIO;
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(served.fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

bool parse_range(const char* text, Range* r) {
  char* end = nullptr;
  errno = 0;
  r->from = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != ':') return false;
  const char* second = end + 1;
  r->to = std::strtoull(second, &end, 10);
  return errno == 0 && end != second && *end == '\0' && r->from < r->to;
}

int usage() {
  std::fprintf(stderr, "usage: kesto_eiofs [--fail FROM:TO]... [--delay MS] [--log FILE] FILE MOUNTPOINT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--fail" || a == "--delay" || a == "--log") && i + 1 >= argc) return usage();
    if (a == "--fail") {
      Range r{};
      if (!parse_range(argv[++i], &r)) return usage();
      served.fail.push_back(r);
    } else if (a == "--delay") {
      served.delay_ms = std::atoi(argv[++i]);
    } else if (a == "--log") {
      served.log = std::fopen(argv[++i], "a");
      if (served.log == nullptr) {
        std::fprintf(stderr, "kesto_eiofs: %s: %s\n", argv[i], std::strerror(errno));
        return 2;
      }
    } else {
      operands.push_back(argv[i]);
    }
  }
  if (operands.size() != 2) return usage();
  served.fd = open(operands[0], O_RDONLY | O_CLOEXEC);
  if (served.fd < 0 || fstat(served.fd, &served.st) != 0 || !S_ISREG(served.st.st_mode)) {
    std::fprintf(stderr, "kesto_eiofs: %s: cannot serve: %s\n", operands[0],
                 served.fd < 0 ? std::strerror(errno) : "not a regular file");
    return 2;
  }
  const char* base = std::strrchr(operands[0], '/');
  served.name = std::string("/") + (base != nullptr ? base + 1 : operands[0]);

  struct fuse_operations ops {};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.read = op_read;
  std::vector<const char*> fargv = {"kesto_eiofs", "-o", "ro,fsname=kesto_eiofs,subtype=eiofs"};
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fargv.size()), const_cast<char**>(fargv.data()));
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (fuse == nullptr) return 2;
  if (fuse_mount(fuse, operands[1]) != 0) {
    fuse_destroy(fuse);
    return 2;
  }
  struct fuse_session* session = fuse_get_session(fuse);
  fuse_set_signal_handlers(session);
  struct fuse_loop_config* loop = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(loop, 16);
  const int ended = fuse_loop_mt(fuse, loop);
  fuse_loop_cfg_destroy(loop);
  fuse_remove_signal_handlers(session);
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  return ended >= 0 ? 0 : 2;
}
