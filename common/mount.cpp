// Live-mount detection.  The mount daemon kesto_mount is found in the process
// table by its command line (program name, then options, then ARCHIVE and
// MOUNTPOINT) and its working directory; both arguments may be relative to
// that directory.  Paths are compared as byte strings in canonical form.  The
// mount table gives the daemon mounts ("fuse.kesto_mount") for the reverse
// lookup from a path inside a mounted tree.
#include "common/mount.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "archive/support.h"

namespace {

constexpr const char* DEFAULT_PROC_ROOT = "/proc";
constexpr const char* DEFAULT_MOUNTS_FILE = "/proc/mounts";
constexpr size_t CMDLINE_LIMIT = 65535;

std::string proc_root = DEFAULT_PROC_ROOT;
std::string mounts_file = DEFAULT_MOUNTS_FILE;

// Owner of a text handed out by must_strdup or canonical_path.
struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

struct CloseDir {
  void operator()(DIR* d) const { closedir(d); }
};
struct CloseFile {
  void operator()(FILE* f) const { std::fclose(f); }
};

bool is_pid_name(const char* name) {
  if (name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// The canonical form of arg joined to base; null when it cannot be formed.
Text canonical_joined(const char* arg, const char* base) {
  Text joined(join_path(arg, base));
  return Text(canonical_path(joined.get()));
}

bool same_text(const Text& a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a.get(), b) == 0;
}

// The tool's own working directory, empty when it cannot be fetched.
std::string own_working_dir() {
  std::vector<char> buf(PATH_MAX);
  if (getcwd(buf.data(), buf.size()) == nullptr) return std::string();
  return std::string(buf.data());
}

// One daemon found in the process table.
struct Daemon {
  Text archive_arg, mount_arg, cwd;
};

bool read_daemon(const char* pid, Daemon* d) {
  char *archive = nullptr, *mount = nullptr, *cwd = nullptr;
  if (read_daemon_cmdline(pid, &archive, &mount, &cwd) != 0) return false;
  d->archive_arg.reset(archive);
  d->mount_arg.reset(mount);
  d->cwd.reset(cwd);
  return true;
}

// Walks the process table for a daemon whose argument `key_of` (archive or
// mount point), taken relative to the daemon's working directory and then to
// our own, equals `wanted` in canonical form.  On a match *result is the
// canonical form of the other argument taken relative to the same base.
// 1 on a match, 0 without one, -1 when the process table cannot be opened.
int walk_daemons(const char* wanted_path, bool match_archive, char** result) {
  std::unique_ptr<DIR, CloseDir> dir(opendir(proc_root.c_str()));
  if (dir == nullptr) return -1;
  Text wanted(canonical_path(wanted_path));
  const std::string own_cwd = own_working_dir();

  while (const dirent* entry = readdir(dir.get())) {
    if (!is_pid_name(entry->d_name)) continue;
    Daemon d;
    if (!read_daemon(entry->d_name, &d)) continue;
    const char* key = match_archive ? d.archive_arg.get() : d.mount_arg.get();
    const char* other = match_archive ? d.mount_arg.get() : d.archive_arg.get();

    const char* base = nullptr;
    if (same_text(canonical_joined(key, d.cwd.get()), wanted.get()))
      base = d.cwd.get();
    else if (same_text(canonical_joined(key, own_cwd.c_str()), wanted.get()))
      base = own_cwd.c_str();
    if (base == nullptr) continue;

    Text joined(join_path(other, base));
    char* found = canonical_path(joined.get());
    *result = found != nullptr ? found : joined.release();
    return 1;
  }
  return 0;
}

// Reads one line (its newline included) into buf, growing it from 128 bytes
// by doubling.  False at the end of the file, or when the buffer cannot grow.
bool read_line(FILE* f, char** buf, size_t* cap, size_t* len) {
  *len = 0;
  int c;
  while ((c = std::getc(f)) != EOF) {
    if (*len + 1 >= *cap) {
      const size_t grown = *cap == 0 ? 128 : *cap * 2;
      char* p = static_cast<char*>(std::realloc(*buf, grown));
      if (p == nullptr) return false;
      *buf = p;
      *cap = grown;
    }
    (*buf)[(*len)++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (*len == 0) return false;
  (*buf)[*len] = '\0';
  return true;
}

}  // namespace

void mount_set_proc_root(const char* dir) { proc_root = dir != nullptr ? dir : DEFAULT_PROC_ROOT; }

void mount_set_mounts_file(const char* path) {
  mounts_file = path != nullptr ? path : DEFAULT_MOUNTS_FILE;
}

int read_daemon_cmdline(const char* pid, char** archive_arg, char** mount_arg, char** cwd) {
  const std::string dir = proc_root + "/" + pid;
  std::vector<char> data(CMDLINE_LIMIT + 1);
  size_t got = 0;
  {
    std::unique_ptr<FILE, CloseFile> f(std::fopen((dir + "/cmdline").c_str(), "rb"));
    if (f == nullptr) return -1;
    got = std::fread(data.data(), 1, CMDLINE_LIMIT, f.get());
  }
  if (got == 0) return -1;
  data[got] = '\0';

  // NUL-separated arguments; the first empty one ends the list.
  std::vector<const char*> args;
  for (size_t pos = 0; pos < got;) {
    const char* arg = data.data() + pos;
    const size_t len = std::strlen(arg);
    if (len == 0) break;
    args.push_back(arg);
    pos += len + 1;
  }
  if (args.empty()) return -1;
  const char* slash = std::strrchr(args[0], '/');
  const char* name = slash != nullptr ? slash + 1 : args[0];
  if (std::strcmp(name, "kesto_mount") != 0 || args.size() < 2) return -1;

  const char* positional[2] = {nullptr, nullptr};
  int found = 0;
  for (size_t i = 1; i < args.size() && found < 2; ++i) {
    const char* a = args[i];
    if (!std::strcmp(a, "-o") || !std::strcmp(a, "-e") || !std::strcmp(a, "-cache")) {
      ++i;  // the option's value
      continue;
    }
    if (a[0] == '-' || !std::strncmp(a, "poly=", 5)) continue;
    positional[found++] = a;
  }
  if (found < 2) return -1;

  std::vector<char> link(PATH_MAX);
  const ssize_t n = readlink((dir + "/cwd").c_str(), link.data(), link.size() - 1);
  link[n > 0 ? static_cast<size_t>(n) : 0] = '\0';

  *archive_arg = must_strdup(positional[0]);
  *mount_arg = must_strdup(positional[1]);
  *cwd = must_strdup(link.data());
  return 0;
}

char* join_path(const char* path, const char* base) {
  if (path[0] == '/' || base == nullptr || base[0] == '\0') return must_strdup(path);
  std::string joined(base);
  if (joined.back() != '/') joined += '/';
  joined += path;
  return must_strdup(joined.c_str());
}

int find_archive_mount(const char* archive, char** mount_point) {
  return walk_daemons(archive, true, mount_point);
}

int find_mount_archive(const char* mount_point, char** archive) {
  return walk_daemons(mount_point, false, archive) == 1 ? 0 : -1;
}

int resolve_mounted_path(const char* path, char** archive, char** mount_point, char** inside) {
  Text canon(canonical_path(path));
  if (canon == nullptr) return -1;
  std::unique_ptr<FILE, CloseFile> f(std::fopen(mounts_file.c_str(), "r"));
  if (f == nullptr) return -1;

  std::vector<std::string> mounts;
  mounts.reserve(8);
  char* line = nullptr;
  size_t cap = 0, len = 0;
  while (read_line(f.get(), &line, &cap, &len)) {
    // device SP mount-point SP type SP ...
    char* first = std::strchr(line, ' ');
    char* second = first != nullptr ? std::strchr(first + 1, ' ') : nullptr;
    char* third = second != nullptr ? std::strchr(second + 1, ' ') : nullptr;
    if (third == nullptr) continue;
    Text point(unescape_mount_field(first + 1, static_cast<size_t>(second - first - 1)));
    Text type(unescape_mount_field(second + 1, static_cast<size_t>(third - second - 1)));
    if (std::strcmp(type.get(), "fuse.kesto_mount") == 0) mounts.emplace_back(point.get());
  }
  std::free(line);
  f.reset();

  // The longest mount point that is the path itself or one of its directories.
  const std::string_view p(canon.get());
  const std::string* best = nullptr;
  for (const std::string& m : mounts) {
    const bool covers = p == m || (p.size() > m.size() && p.compare(0, m.size(), m) == 0 &&
                                   p[m.size()] == '/');
    if (covers && (best == nullptr || m.size() > best->size())) best = &m;
  }
  if (best == nullptr) return -1;

  std::string_view rest = p.substr(best->size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  char* found = nullptr;
  if (find_mount_archive(best->c_str(), &found) != 0) return -1;
  *archive = found;
  *mount_point = must_strdup(best->c_str());
  *inside = must_strdup(std::string(rest).c_str());
  return 0;
}

char* unescape_mount_field(const char* field, size_t length) {
  char* out = static_cast<char*>(must_alloc(length + 1));
  size_t o = 0;
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < length;) {
    if (field[i] == '\\' && i + 3 < length && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      const unsigned v = (field[i + 1] - '0') * 64u + (field[i + 2] - '0') * 8u + (field[i + 3] - '0');
      out[o++] = static_cast<char>(v & 0xff);
      i += 4;
    } else {
      out[o++] = field[i++];
    }
  }
  out[o] = '\0';
  return out;
}
