// -c: a new archive from files and directories.  Directories are walked
// recursively with their children in byte order, so the same tree always
// gives the same archive; each directory is stored as an entry whose name
// ends with "/" before its children.  Every node is opened relative to its
// parent without following symbolic links, and what is neither a regular
// file nor a directory is skipped with a warning.  The archive is written
// into a temporary file beside the target and renamed into place only when
// complete and on stable storage, so a failed run never leaves a partial
// archive under the target name.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/entry_codec.h"
#include "archive/format.h"
#include "archive/support.h"
#include "common/frame.h"
#include "kesto/modes.h"
#include "kesto/paths.h"

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;
using Text = std::unique_ptr<char, FreeDeleter>;

struct FileId {
  dev_t dev;
  ino_t ino;
};

struct Writer {
  const KestoOptions* opts;
  FILE* out;
  FileId temp;             // the archive being written: never stored
  bool target_exists;
  FileId target;           // the archive it replaces: never stored
  uint32_t skipped;        // paths left out, for the exit status
};

// The temporary archive while it exists.  Exhausted memory ends the process
// through exit(), which runs this handler, so the file does not outlive it.
const char* pending_temp = nullptr;

void remove_pending_temp() {
  if (pending_temp != nullptr) ::unlink(pending_temp);
}

bool same_file(const struct stat& st, const FileId& id) {
  return st.st_dev == id.dev && st.st_ino == id.ino;
}

void skip(Writer& w, const std::string& path, const char* why) {
  print_err("%s: %s: %s; skipped\n", program_name, display_name(path.c_str()).c_str(), why);
  ++w.skipped;
}

void skip_errno(Writer& w, const std::string& path, int error) {
  const std::string why = std::string("cannot read: ") + std::strerror(error);
  skip(w, path, why.c_str());
}

// Encodes one entry and appends its header, name and stored bytes.  0, or
// the exit status after the message.
int write_entry(Writer& w, const std::string& name, const uint8_t* data, uint64_t length,
                uint32_t mode, int64_t mtime) {
  uint8_t* stored_raw = nullptr;
  uint64_t stored_size = 0;
  uint64_t blob_size = 0;
  uint16_t poly_id = 0;
  int ecc = 0;
  int level = 0;
  EntryInfo info{};
  const EccRequest request{bch_level_to_t(static_cast<unsigned>(w.opts->ecc_level)), w.opts->poly};
  if (encode_entry(data, length, w.opts->compression_level, request, &stored_raw, &stored_size,
                   &blob_size, &poly_id, &ecc, &level, info.sha256, &info.crc16) != 0) {
    print_err("%s: %s: cannot encode entry\n", program_name, display_name(name.c_str()).c_str());
    return 2;
  }
  const Buffer stored(stored_raw);
  info.name = const_cast<char*>(name.c_str());
  info.flags = entry_with_poly_id(static_cast<uint32_t>(level) | (ecc ? ENTRY_FLAG_ECC : 0u),
                                  ecc ? poly_id : 0);
  info.data_size = length;
  info.stored_size = stored_size;
  info.blob_size = blob_size;
  info.mode = mode;
  info.mtime = mtime;
  if (write_entry_header(w.out, &info) != 0 ||
      (stored_size != 0 && std::fwrite(stored.get(), 1, stored_size, w.out) != stored_size)) {
    print_err("%s: cannot write %s\n", program_name, w.opts->archive_path);
    return 2;
  }
  return 0;
}

// The whole content of an open regular file; false with errno on failure.
bool read_all(int fd, uint64_t hint, Buffer* data, uint64_t* length) {
  uint64_t capacity = hint + 1;
  Buffer buffer(static_cast<uint8_t*>(must_alloc(capacity)));
  uint64_t used = 0;
  for (;;) {
    if (used == capacity) {
      capacity *= 2;
      buffer.reset(static_cast<uint8_t*>(must_realloc(buffer.release(), capacity)));
    }
    const ssize_t n = ::read(fd, buffer.get() + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    used += static_cast<uint64_t>(n);
  }
  *data = std::move(buffer);
  *length = used;
  return true;
}

int add_node(Writer& w, int dir_fd, const char* leaf, const std::string& path,
             const std::string& name);

int add_file(Writer& w, int dir_fd, const char* leaf, const struct stat& st,
             const std::string& path, const std::string& name) {
  const UniqueFd fd(openat(dir_fd, leaf, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat now;
  if (fd.fd < 0 || fstat(fd.fd, &now) != 0) {
    skip_errno(w, path, errno);
    return 0;
  }
  if (!S_ISREG(now.st_mode) || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    skip(w, path, "changed while being read");
    return 0;
  }
  Buffer data;
  uint64_t length = 0;
  if (!read_all(fd.fd, static_cast<uint64_t>(now.st_size), &data, &length)) {
    skip_errno(w, path, errno);
    return 0;
  }
  return write_entry(w, name, data.get(), length, now.st_mode, now.st_mtim.tv_sec);
}

int add_directory(Writer& w, int dir_fd, const char* leaf, const struct stat& st,
                  const std::string& path, const std::string& name) {
  UniqueFd fd(openat(dir_fd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    skip_errno(w, path, errno);
    return 0;
  }
  std::vector<std::string> children;
  {
    const int list_fd = dup(fd.fd);
    DIR* dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (dir == nullptr) {
      const int error = errno;
      if (list_fd >= 0) ::close(list_fd);
      skip_errno(w, path, error);
      return 0;
    }
    errno = 0;
    while (const dirent* d = readdir(dir)) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
        children.emplace_back(d->d_name);
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) {
      skip_errno(w, path, error);
      return 0;
    }
  }
  // The directory's own entry comes first; the root of "." has no name of its own.
  if (!name.empty()) {
    static const uint8_t no_data[1] = {0};
    const int status = write_entry(w, name + "/", no_data, 0, st.st_mode, st.st_mtim.tv_sec);
    if (status != 0) return status;
  }
  std::sort(children.begin(), children.end());
  const std::string prefix = path == "." ? "" : path + "/";
  for (const std::string& child : children) {
    const int status = add_node(w, fd.fd, child.c_str(), prefix + child,
                                name.empty() ? child : name + "/" + child);
    if (status != 0) return status;
  }
  return 0;
}

int add_node(Writer& w, int dir_fd, const char* leaf, const std::string& path,
             const std::string& name) {
  struct stat st;
  if (fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    skip_errno(w, path, errno);
    return 0;
  }
  if (same_file(st, w.temp)) return 0;
  if (w.target_exists && same_file(st, w.target)) {
    print_err("%s: %s: is the archive being written; not stored\n", program_name,
              display_name(path.c_str()).c_str());
    return 0;
  }
  if (name.size() + (S_ISDIR(st.st_mode) ? 1 : 0) > ENTRY_NAME_MAX) {
    skip(w, path, "name longer than 65535 bytes");
    return 0;
  }
  if (S_ISDIR(st.st_mode)) return add_directory(w, dir_fd, leaf, st, path, name);
  if (S_ISREG(st.st_mode)) return add_file(w, dir_fd, leaf, st, path, name);
  skip(w, path, S_ISLNK(st.st_mode) ? "symbolic link, not stored" : "not a regular file or directory");
  return 0;
}

}  // namespace

int create_archive(const KestoOptions* opts) {
  // Every operand must give an acceptable name before anything is created.
  std::vector<std::string> names;
  for (int i = 0; i < opts->operand_count; ++i) {
    const Text clean(clean_relative_path(opts->operands[i]));
    if (clean == nullptr ||
        (clean.get()[0] != '\0' && !entry_name_acceptable(clean.get(), std::strlen(clean.get())))) {
      print_err("%s: %s: only paths below the working directory can be stored (no leading '/', "
                "no '..')\n",
                program_name, display_name(opts->operands[i]).c_str());
      return 1;
    }
    names.emplace_back(clean.get());
  }

  const char* target = opts->archive_path;
  char* temp_raw = nullptr;
  FILE* out = open_temp_beside(target, &temp_raw);
  if (out == nullptr) {
    print_err("%s: cannot create temp file for %s: %s\n", program_name, target, std::strerror(errno));
    return 2;
  }
  const Text temp_path(temp_raw);
  static bool handler_registered = false;
  if (!handler_registered) handler_registered = std::atexit(remove_pending_temp) == 0;
  pending_temp = temp_path.get();
  auto discard = [&](int status) {
    pending_temp = nullptr;
    std::fclose(out);
    std::remove(temp_path.get());
    return status;
  };

  Writer w{};
  w.opts = opts;
  w.out = out;
  struct stat st;
  if (fstat(fileno(out), &st) != 0) return discard(2);
  w.temp = {st.st_dev, st.st_ino};
  if (stat(target, &st) == 0) {
    w.target_exists = true;
    w.target = {st.st_dev, st.st_ino};
  }

  write_archive_header(out, 0, ARCHIVE_VERSION);
  if (std::ferror(out)) {
    print_err("%s: cannot write %s\n", program_name, target);
    return discard(2);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const char* leaf = name.empty() ? "." : name.c_str();
    const int status = add_node(w, AT_FDCWD, leaf, leaf, name);
    if (status != 0) return discard(status);
  }
  pending_temp = nullptr;  // from here on it is renamed or removed by commit
  if (finish_archive_temp(out, temp_path.get(), target) != 0) return 2;
  if (commit_rename(temp_path.get(), target, "create", false) != 0) return 2;
  if (w.skipped > 0) {
    print_err("%s: %s: %u path(s) skipped; the archive holds everything else\n", program_name,
              target, w.skipped);
    return 2;
  }
  return 0;
}
