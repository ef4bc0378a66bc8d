// The commit and rename frame.  The temporary file lies in the target's
// directory, so the rename never crosses file systems and replaces the
// target in one step.  After the rename the directory is fsynced: the data
// was committed before, but the new directory entry lives in the directory
// itself, and without its sync a power cut can bring back the old name.
#include "common/frame.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/support.h"
#include "common/display.h"
#include "common/lock.h"
#include "common/owners.h"

char* path_dirname(const char* path) {
  const char* last = std::strrchr(path, '/');
  if (last == nullptr) return must_strdup(".");
  if (last == path) return must_strdup("/");
  const size_t length = static_cast<size_t>(last - path);
  char* dir = static_cast<char*>(must_alloc(length + 1));
  std::memcpy(dir, path, length);
  dir[length] = '\0';
  return dir;
}

FILE* open_temp_beside(const char* target, char** temp_path) {
  const Text dir(path_dirname(target));
  const size_t size = std::strlen(dir.get()) + 20;
  Text path(static_cast<char*>(must_alloc(size)));
  std::snprintf(path.get(), size, "%s/.kesto-tmp-XXXXXX", dir.get());

  const int fd = mkstemp(path.get());
  if (fd < 0) {
    const int error = errno;
    print_err("%s: cannot create temp file %s: %s\n", program_name, display_path(path.get()).c_str(),
              std::strerror(error));
    errno = error;
    return nullptr;
  }
  FILE* f = fdopen(fd, "w+b");
  if (f == nullptr) {
    const int error = errno;
    close(fd);
    std::remove(path.get());
    errno = error;
    return nullptr;
  }
  *temp_path = path.release();
  return f;
}

namespace {

std::atomic<const char*> guarded_temp{nullptr};
std::atomic<bool> remove_on_exit{true};

void remove_guarded_temp() {
  const char* path = guarded_temp.exchange(nullptr);
  if (path != nullptr) unlink(path);
}

void remove_guarded_temp_at_exit() {
  if (remove_on_exit.load()) remove_guarded_temp();
}

// Runs with the signal blocked and its action back to the default, so the
// signal raised again ends the process once the handler returns (a fault
// raises itself again when its instruction is retried).
void on_fatal_signal(int sig) {
  const int saved = errno;
  remove_guarded_temp();  // unlink is async-signal-safe
  raise(sig);
  errno = saved;
}

constexpr int FATAL_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGXCPU,
                                 SIGXFSZ, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGABRT};

void install_guard() {
  std::atexit(remove_guarded_temp_at_exit);
  // A stack overflow leaves no stack for the handler: it runs on one of its own.
  static char alternate[1 << 16];
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = sizeof alternate;
  sigaltstack(&stack, nullptr);
  for (const int sig : FATAL_SIGNALS) {
    struct sigaction old{};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // A signal the process was told to ignore (SIGXFSZ, a SIGHUP under
    // nohup) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction act{};
    act.sa_handler = on_fatal_signal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigaction(sig, &act, nullptr);
  }
}

}  // namespace

void frame_guard_temp(const char* path) {
  static const bool installed = (install_guard(), true);
  (void)installed;
  guarded_temp.store(path);
}

void frame_release_temp() { guarded_temp.store(nullptr); }

void frame_guard_on_exit(bool remove) { remove_on_exit.store(remove); }

FILE* open_guarded_temp_beside(const char* target, char** temp_path) {
  frame_guard_temp(nullptr);  // the handlers first
  sigset_t block, old;
  sigemptyset(&block);
  // Every signal the guard handles waits until the new file is registered,
  // so none can end the process between its creation and its guard.
  for (const int sig : FATAL_SIGNALS) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  FILE* f = open_temp_beside(target, temp_path);
  const int error = errno;
  if (f != nullptr) frame_guard_temp(*temp_path);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return f;
}

FILE* open_regular_for_reading(const char* path, const char** reason) {
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    *reason = std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
    return nullptr;
  }
  const int flags = fcntl(fd.fd, F_GETFL);
  FILE* f = nullptr;
  if (flags < 0 || fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      (f = fdopen(fd.fd, "rb")) == nullptr) {
    *reason = std::strerror(errno);
    return nullptr;
  }
  fd.release();
  return f;
}

int open_resolved_for_reading(const char* path, bool show_resolved, Text* resolved, File* archive) {
  resolved->reset(canonical_path(path));
  if (*resolved == nullptr) {
    print_err("%s: cannot resolve %s\n", program_name, display_path(path).c_str());
    return 2;
  }
  // A FIFO would block the open until a writer came, and neither it nor a
  // device can be replaced by a rename: refused without blocking.
  const char* reason = nullptr;
  archive->reset(open_regular_for_reading(resolved->get(), &reason));
  if (*archive == nullptr) {
    print_err("%s: cannot open %s: %s\n", program_name,
              display_path(show_resolved ? resolved->get() : path).c_str(), reason);
    return 2;
  }
  return 0;
}

int open_archive_in_place(const char* path, const char* doing, Text* resolved, File* archive) {
  if (const int status = open_resolved_for_reading(path, true, resolved, archive)) return status;
  return lock_archive(fileno(archive->get()), resolved->get(), doing) != 0 ? 2 : 0;
}

int finish_archive_temp(FILE* temp, const char* temp_path, const char* target) {
  static const uint8_t end_marker[2] = {0, 0};
  if (std::fwrite(end_marker, 1, 2, temp) != 2 || std::fflush(temp) != 0 ||
      fsync(fileno(temp)) != 0) {
    print_err("%s: cannot finish %s: %s\n", program_name, display_path(target).c_str(), std::strerror(errno));
    std::fclose(temp);
    std::remove(temp_path);
    return 2;
  }
  if (std::fclose(temp) != 0) {
    print_err("%s: cannot close %s: %s\n", program_name, display_path(target).c_str(), std::strerror(errno));
    std::remove(temp_path);
    return 2;
  }
  return 0;
}

int sync_parent_dir(const char* path) {
  const Text dir(path_dirname(path));
  const UniqueFd fd(open(dir.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return errno == EACCES ? 0 : -1;
  if (fsync(fd.fd) != 0 && errno != EINVAL) return -1;
  return 0;
}

int commit_rename(const char* temp_path, const char* target, const char* verb,
                  bool keep_temp_on_failure) {
  if (std::rename(temp_path, target) != 0) {
    const int error = errno;
    print_err("%s: cannot %s %s: %s\n", program_name, verb, display_path(target).c_str(),
              std::strerror(error));
    if (!keep_temp_on_failure) std::remove(temp_path);
    return 2;
  }
  if (sync_parent_dir(target) != 0) {
    print_err("%s: cannot sync the directory of %s: %s\n", program_name, display_path(target).c_str(),
              std::strerror(errno));
    return 2;
  }
  return 0;
}
