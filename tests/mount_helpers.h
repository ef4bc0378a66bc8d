// Helpers of the mount tests: whether FUSE can be used here, the daemon
// started detached or in the foreground, and an owner that always unmounts
// and reaps it.  The test process makes itself a child subreaper, so that a
// detached daemon (a grandchild) is reparented to it and can be waited for.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/catalog.h"
#include "archive/checksum.h"
#include "archive/support.h"
#include "support/fixture.h"

namespace mount_test {

// Empty when real mounts can be made here; else why not, in one line.
inline std::string fuse_unusable() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse: " + std::string(std::strerror(errno));
  if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0) return "not root and no fusermount3";
  return "";
}

#define SKIP_WITHOUT_FUSE()                                        \
  do {                                                             \
    const std::string why_ = mount_test::fuse_unusable();          \
    if (!why_.empty()) GTEST_SKIP() << "FUSE mounts unusable: " << why_; \
  } while (0)

// The mount-table entry of a mount point: its source and type, "" when not mounted.
struct MountLine {
  std::string source, type;
};
inline std::string unescape(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size()) {
      out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
      i += 3;
    } else {
      out += f[i];
    }
  }
  return out;
}
inline MountLine mount_line(const std::string& point) {
  std::ifstream in("/proc/mounts");
  std::string source, where, type, rest;
  MountLine found;
  while (in >> source >> where >> type && std::getline(in, rest))
    if (unescape(where) == point) found = {unescape(source), type};
  return found;
}
inline bool is_mounted(const std::string& point) { return !mount_line(point).type.empty(); }

// A kesto_mount child of this process (adopted or not; not a zombie) whose
// last argument, taken from its working directory, is the mount point
// `point` (canonical); -1 when none.
inline pid_t find_daemon(const std::string& point) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::ifstream stat(dir + "/stat");
    std::string pid, comm, state, ppid;
    stat >> pid >> comm >> state >> ppid;
    if (state == "Z" || std::atoi(ppid.c_str()) != getpid()) continue;
    std::ifstream cmd(dir + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t pos = 0; pos < all.size();) {
      const size_t end = all.find('\0', pos);
      args.push_back(all.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    if (args.size() < 3) continue;
    const std::string& prog = args[0];
    if (prog.size() < 11 || prog.compare(prog.size() - 11, 11, "kesto_mount") != 0) continue;
    std::string where = args.back();
    if (where[0] != '/') {
      char cwd[4096] = {};
      if (readlink((dir + "/cwd").c_str(), cwd, sizeof cwd - 1) <= 0) continue;
      where = std::string(cwd) + "/" + where;
    }
    char* canon = canonical_path(where.c_str());
    const bool same = canon != nullptr && point == canon;
    std::free(canon);
    if (!same) continue;
    found = std::atoi(e->d_name);
    break;
  }
  closedir(d);
  return found;
}

// Waits up to 10 s for a child (or adopted grandchild) to end; its exit
// status, 128 + signal, or -1 when it did not end.
inline int wait_for_exit(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

inline bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A running daemon and its mount; the destructor unmounts (lazily when it
// must) and reaps the daemon, so no test leaves a mount behind.
struct Daemon {
  std::string point;  // canonical mount point
  pid_t pid = -1;
  std::string stderr_path;  // foreground daemons: their standard error
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { stop(); }
  // Unmounts; the daemon's exit status (-1 when it did not end).
  int unmount() {
    if (is_mounted(point)) umount2(point.c_str(), 0);
    return reap();
  }
  int reap() {
    if (pid < 0) return -1;
    int status = wait_for_exit(pid);
    if (status < 0) {
      kill(pid, SIGKILL);
      status = wait_for_exit(pid);
    }
    pid = -1;
    return status;
  }
  void stop() {
    if (!point.empty() && is_mounted(point)) umount2(point.c_str(), MNT_DETACH);
    reap();
  }
  std::string log() const {
    std::ifstream in(stderr_path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// Makes the test process a subreaper (once).
inline void adopt_daemons() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Runs kesto_mount detached with args (the last is the mount point), in cwd
// (empty: inherit).  The result of the invoking process; on success
// d->pid is the daemon and d->point the canonical mount point `point`.
inline fixture::RunResult mount_detached(Daemon* d, const std::vector<std::string>& args,
                                         const std::string& point, const std::string& cwd = "") {
  adopt_daemons();
  std::vector<std::string> argv = {KESTO_MOUNT_DAEMON};
  argv.insert(argv.end(), args.begin(), args.end());
  fixture::RunOptions o;
  o.cwd = cwd;
  fixture::RunResult r = fixture::run_program(argv, o);
  d->point = point;
  if (r.status == 0) d->pid = find_daemon(point);
  return r;
}

// Runs kesto_mount -f in the background with its standard error in a file,
// and waits until `point` is mounted.  False when it does not get mounted.
inline bool mount_foreground(Daemon* d, const std::vector<std::string>& args,
                             const std::string& point, const std::string& cwd,
                             const std::string& stderr_path) {
  adopt_daemons();
  std::vector<std::string> argv = {KESTO_MOUNT_DAEMON, "-f"};
  argv.insert(argv.end(), args.begin(), args.end());
  d->point = point;
  d->stderr_path = stderr_path;
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    if (err < 0 || null < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0)) _exit(120);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    std::vector<char*> c;
    for (std::string& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    execv(c[0], c.data());
    _exit(121);
  }
  d->pid = pid;
  return wait_until([&] { return is_mounted(point); });
}

// One node of a solid archive: its record (name, mode, owner, times,
// xattrs, link target, device numbers) and, for a regular file, its data.
struct SolidNode {
  CatalogRecord record;
  fixture::Bytes data;
};

inline SolidNode solid_node(const std::string& name, uint32_t mode, fixture::Bytes data = {}) {
  SolidNode n;
  n.record.name = name;
  n.record.mode = mode;
  n.record.mtime = 1700000000;
  n.data = std::move(data);
  return n;
}

// Where a solid archive's blocks landed among its entries.
struct SolidLayout {
  std::vector<fixture::Entry> entries;
  std::vector<size_t> blocks;  // entry index of block N at [N - 1]
};

// The entries of a solid archive of `nodes`, laid out as the writer does:
// small files packed in order into blocks of at most block_size bytes, a
// file larger than that in pieces of exactly block_size from byte 0 of a
// new block, each group of blocks followed by the catalog that describes
// them (records of nodes without data join the current group).  Blocks are
// compressed at `level` with the code `poly`.
inline SolidLayout solid_archive(std::vector<SolidNode> nodes, uint64_t block_size, int level = 6,
                                 uint16_t poly = 0) {
  SolidLayout out;
  std::vector<CatalogRecord> records;
  fixture::Bytes block;
  auto close_block = [&] {
    if (block.empty()) return;
    fixture::Entry e;
    e.name = catalog_block_name(out.blocks.size() + 1);
    e.data = std::move(block);
    e.compression = level;
    e.poly_id = poly;
    e.mode = 0100600;
    out.blocks.push_back(out.entries.size());
    out.entries.push_back(std::move(e));
    block.clear();
  };
  auto close_group = [&] {
    close_block();
    if (records.empty()) return;
    fixture::Entry c;
    c.name = CATALOG_ENTRY_NAME;
    EXPECT_EQ(catalog_encode(records, &c.data), 0) << "a record breaks a catalog limit";
    c.compression = level;
    c.poly_id = poly;
    c.mode = 0100600;
    out.entries.push_back(std::move(c));
    records.clear();
  };
  for (SolidNode& n : nodes) {
    CatalogRecord r = n.record;
    const bool regular = (r.mode & 0170000) == 0100000 && !r.hardlink;
    r.size = regular ? n.data.size() : 0;
    if (regular && !n.data.empty()) {
      r.place = CATALOG_PLACE_BLOCK;
      sha256_buffer(n.data.data(), n.data.size(), r.sha256);
      if (n.data.size() > block_size) {
        close_group();
        r.block = out.blocks.size() + 1;
        r.offset = 0;
        for (size_t at = 0; at < n.data.size(); at += block_size) {
          const size_t len = std::min<size_t>(block_size, n.data.size() - at);
          block.assign(n.data.begin() + at, n.data.begin() + at + len);
          close_block();
        }
        records.push_back(r);
        close_group();
        continue;
      }
      if (block.size() + n.data.size() > block_size) close_group();
      r.block = out.blocks.size() + 1;
      r.offset = block.size();
      block.insert(block.end(), n.data.begin(), n.data.end());
    }
    records.push_back(r);
  }
  close_group();
  return out;
}

// A tree of every kind for blocks of 256 KiB: d/* share block 1,
// e/next.txt is block 2, big.bin (1 MiB + 777) lies in blocks 3 to 7,
// after.txt is block 8; a symbolic link, a hard link to d/b.bin, a FIFO, a
// device and an empty file have no data in blocks.
inline std::vector<SolidNode> every_kind() {
  std::vector<SolidNode> nodes;
  nodes.push_back(solid_node("d/", 040750));
  nodes.push_back(solid_node("d/a.txt", 0100644, fixture::text_like(3000, 1)));
  nodes.push_back(solid_node("d/b.bin", 0100600, fixture::pseudo_random(5000, 2)));
  nodes.push_back(solid_node("d/c.txt", 0100644, fixture::text_like(100 << 10, 3)));
  nodes.push_back(solid_node("empty", 0100644));
  nodes.push_back(solid_node("e/next.txt", 0100644, fixture::text_like(200 << 10, 4)));  // a second block
  nodes.push_back(solid_node("big.bin", 0100644, fixture::text_like((1 << 20) + 777, 5)));  // five pieces
  nodes.push_back(solid_node("after.txt", 0100644, fixture::text_like(1000, 6)));
  nodes.push_back(solid_node("link", 0120777));
  nodes.back().record.target = "d/a.txt";
  nodes.push_back(solid_node("hard", 0100600));
  nodes.back().record.hardlink = true;
  nodes.back().record.target = "d/b.bin";
  nodes.push_back(solid_node("fifo", 010640));
  nodes.push_back(solid_node("null", 020666));
  nodes.back().record.dev_major = 1;
  nodes.back().record.dev_minor = 3;
  return nodes;
}

}  // namespace mount_test
