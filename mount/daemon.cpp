// FUSE glue and the life of the daemon.  The process is never re-executed
// and never changes its working directory: kesto_heal's live-mount
// detection reads the archive and mount point arguments from its command
// line and resolves relative ones against its working directory.  Detaching
// forks after the archive is opened, locked and indexed; the child mounts
// and tells the waiting parent the outcome through a pipe.  The lock is
// shared by both through the one open file, so it outlives the parent.
#define FUSE_USE_VERSION 314
#include "mount/daemon.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <algorithm>
#include <string>
#include <vector>

#include "archive/support.h"
#include "mount/cli.h"
#include "mount/fs.h"
#include "common/display.h"
#include "mount/log.h"

namespace {

MountFs* fs_of() { return static_cast<MountFs*>(fuse_get_context()->private_data); }

void* op_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // Listings always carry the attributes (READDIRPLUS), so that `ls -l` and
  // tree walks need no lookup per name.
  if ((conn->capable & FUSE_CAP_READDIRPLUS) != 0) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  }
  // POSIX ACLs from the archive take part in the kernel's permission checks,
  // as they did on the file system the files came from.  Only an archive
  // that holds ACLs asks for that: the kernel then fetches each inode's ACL
  // once, a request per file that other archives are spared.
  if (fs_of()->has_acls && (conn->capable & FUSE_CAP_POSIX_ACL) != 0) conn->want |= FUSE_CAP_POSIX_ACL;
  cfg->use_ino = 1;
  // The archive cannot change under the mount (the lock keeps heals away),
  // so the kernel may keep attributes, names and pages for long.
  cfg->kernel_cache = 1;
  cfg->entry_timeout = 86400;
  cfg->attr_timeout = 86400;
  cfg->negative_timeout = 86400;
  return fs_of();
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  return fs_getattr(fs_of(), path, st);
}

int op_readlink(const char* path, char* buf, size_t size) {
  return fs_readlink(fs_of(), path, buf, size);
}

// Offsets are given to the filler, so that libfuse fills each reply in
// place and a listing continues where the previous reply ended.
int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
               struct fuse_file_info*, enum fuse_readdir_flags flags) {
  const auto plus = (flags & FUSE_READDIR_PLUS) != 0 ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags{};
  return fs_readdir(fs_of(), path, static_cast<uint64_t>(offset),
                    [&](const char* name, const struct stat* st, uint64_t next) {
                      return filler(buf, name, st, static_cast<off_t>(next),
                                    st != nullptr ? plus : fuse_fill_dir_flags{}) != 0;
                    });
}

int op_open(const char* path, struct fuse_file_info* fi) {
  MountHandle* h = nullptr;
  const int r = fs_open_file(fs_of(), path, fi->flags, &h);
  if (r != 0) return r;
  fi->fh = reinterpret_cast<uint64_t>(h);
  fi->keep_cache = 1;
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  return fs_read(fs_of(), reinterpret_cast<MountHandle*>(fi->fh), buf, size, offset);
}

int op_release(const char*, struct fuse_file_info* fi) {
  fs_release(fs_of(), reinterpret_cast<MountHandle*>(fi->fh));
  return 0;
}

int op_getxattr(const char* path, const char* name, char* value, size_t size) {
  return fs_getxattr(fs_of(), path, name, value, size);
}

int op_listxattr(const char* path, char* list, size_t size) {
  return fs_listxattr(fs_of(), path, list, size);
}

// The mount is read-only: attributes cannot be set or removed.
int op_setxattr(const char*, const char*, const char*, size_t, int) { return -EROFS; }
int op_removexattr(const char*, const char*) { return -EROFS; }

int op_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  // The size is what the files hold; nothing is free on a read-only mount.
  uint64_t bytes = 0;
  for (const MountFile& f : fs_of()->tree.files) bytes += f.size;
  st->f_blocks = (bytes + 4095) / 4096;
  st->f_files = fs_of()->tree.nodes.size();
  st->f_namemax = 255;
  return 0;
}

struct fuse_operations make_operations(const MountFs& fs) {
  struct fuse_operations ops {};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.read = op_read;
  ops.release = op_release;
  ops.statfs = op_statfs;
  // Without xattrs in the archive the requests are left unanswered
  // (ENOSYS), which makes the kernel answer them itself from then on.
  if (fs.has_xattrs) {
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
  }
  ops.setxattr = op_setxattr;
  ops.removexattr = op_removexattr;
  return ops;
}

// Tells the waiting parent the outcome (a status byte); a no-op in the
// foreground.
struct Handshake {
  int fd = -1;
  void report(int status) {
    if (fd < 0) return;
    const unsigned char byte = static_cast<unsigned char>(status);
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
    close(fd);
    fd = -1;
  }
  ~Handshake() { report(2); }
};

// Forks.  In the parent: waits for the child's report and gives it as the
// exit status (2 when the child ends without one); never returns.  In the
// child: returns the write end of the pipe.
int detach() {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    print_err("%s: cannot create a pipe: %s\n", program_name, std::strerror(errno));
    std::exit(2);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    print_err("%s: cannot fork: %s\n", program_name, std::strerror(errno));
    std::exit(2);
  }
  if (pid > 0) {
    close(pipefd[1]);
    unsigned char status = 2;
    ssize_t n;
    do n = read(pipefd[0], &status, 1);
    while (n < 0 && errno == EINTR);
    _exit(n == 1 ? status : 2);
  }
  close(pipefd[0]);
  setsid();
  return pipefd[1];
}

// Standard input, output and error on /dev/null, so that the caller's pipes
// close when the parent exits.
void quiet_stdio() {
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  if (null > STDERR_FILENO) close(null);
}

// The options given to libfuse: the user's -o values, then what the daemon
// needs (read-only last, so that it wins).
std::string mount_options(const MountOptions& o) {
  char* opts = nullptr;
  for (const std::string& v : o.fuse_options) fuse_opt_add_opt(&opts, v.c_str());
  char* canon = canonical_path(o.archive.c_str());
  const std::string source = std::string("fsname=") + (canon != nullptr ? canon : o.archive.c_str());
  std::free(canon);
  fuse_opt_add_opt_escaped(&opts, source.c_str());
  fuse_opt_add_opt(&opts, "subtype=kesto_mount,default_permissions,ro");
  std::string result = opts != nullptr ? opts : "";
  std::free(opts);
  return result;
}

}  // namespace

int daemon_main(int argc, char** argv) {
  MountOptions options;
  const int parsed = cli_parse(argc, argv, &options);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;

  MountFs fs;
  struct FsCloser {
    MountFs* fs;
    ~FsCloser() { fs_close(fs); }
  } closer{&fs};
  const int opened = fs_open(&fs, options.archive.c_str(), options.cache_mib << 20);
  if (opened != 0) return opened;

  Handshake handshake;
  if (!options.foreground) handshake.fd = detach();

  const std::string opts = mount_options(options);
  std::vector<const char*> fargv = {"kesto_mount", "-o", opts.c_str()};
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fargv.size()), const_cast<char**>(fargv.data()));
  const struct fuse_operations ops = make_operations(fs);
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, &fs);
  fuse_opt_free_args(&args);
  if (fuse == nullptr) {
    print_err("%s: the FUSE options were refused\n", program_name);
    handshake.report(1);
    return 1;
  }
  struct FuseOwner {
    struct fuse* f;
    bool mounted = false;
    ~FuseOwner() {
      if (mounted) fuse_unmount(f);
      fuse_destroy(f);
    }
  } owner{fuse};
  if (fuse_mount(fuse, options.mount_point.c_str()) != 0) {
    print_err("%s: cannot mount %s on %s\n", program_name, display_name(options.archive.c_str()).c_str(),
              display_name(options.mount_point.c_str()).c_str());
    handshake.report(2);
    return 2;
  }
  owner.mounted = true;
  struct fuse_session* session = fuse_get_session(fuse);
  if (fuse_set_signal_handlers(session) != 0) {
    print_err("%s: cannot install signal handlers\n", program_name);
    handshake.report(2);
    return 2;
  }
  if (!options.foreground) {
    quiet_stdio();
    log_to_syslog();
  }
  handshake.report(0);
  // Threads only now: the fork of the detach is behind us.
  const unsigned cpus = std::thread::hardware_concurrency();
  fs_start_readahead(&fs, static_cast<int>(std::clamp(cpus > 1 ? cpus - 1 : 1u, 1u, 8u)));

  struct fuse_loop_config* loop = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(loop, 16);
  const int ended = fuse_loop_mt(fuse, loop);
  fuse_loop_cfg_destroy(loop);
  fuse_remove_signal_handlers(session);
  // The loop gives the number of the signal that ended it, which is a
  // clean end too; a negative value is an error of the connection.
  return ended >= 0 ? 0 : 2;
}
