// The live-mount detection over arbitrary process and mount tables.  A fake
// process table holds one process whose command line is the input (mode 0);
// the mount-table field decoder takes the input as a field (mode 1); and a
// fuzzed mount table is searched for the mount below a fuzzed path, with one
// stand-in daemon serving /mnt/kesto in the fake process table (mode 2).
// Each is compared with a reference reading of its rules written here.
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "archive/support.h"
#include "fuzz/fuzz_support.h"
#include "common/mount.h"

namespace {

const std::string& root() {
  // Never destroyed, so that the removal at exit can still name it.
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/kesto-fuzz-proc-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != nullptr, "mkdtemp");
    const std::string d = tmpl;
    mkdir((d + "/1").c_str(), 0700);
    mkdir((d + "/2").c_str(), 0700);
    symlink("/srv/daemon", (d + "/1/cwd").c_str());
    symlink("/", (d + "/2/cwd").c_str());
    const char daemon[] = "/usr/bin/kesto_mount\0-o\0ro\0/srv/a.kesto\0/mnt/kesto";
    FILE* f = std::fopen((d + "/2/cmdline").c_str(), "wb");
    std::fwrite(daemon, 1, sizeof daemon, f);
    std::fclose(f);
    mount_set_proc_root(d.c_str());
    std::atexit([] { std::system(("rm -rf '" + root() + "'").c_str()); });
    return new std::string(d);
  }();
  return *dir;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot write %s", path.c_str());
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

struct Cmdline {
  int rc = -1;
  std::string archive, mount;
};

Cmdline reference_cmdline(const uint8_t* data, size_t size) {
  Cmdline c;
  if (size > 65535) size = 65535;
  std::vector<std::string> args;
  for (size_t i = 0; i < size;) {
    size_t j = i;
    while (j < size && data[j] != 0) ++j;
    if (j == i) break;
    args.emplace_back(reinterpret_cast<const char*>(data + i), j - i);
    i = j + 1;
  }
  if (args.size() < 2) return c;
  const size_t slash = args[0].rfind('/');
  if (args[0].substr(slash == std::string::npos ? 0 : slash + 1) != "kesto_mount") return c;
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size() && positional.size() < 2; ++i) {
    const std::string& a = args[i];
    if (a == "-o" || a == "-e" || a == "-cache") {
      ++i;
    } else if (a[0] == '-' || a.compare(0, 5, "poly=") == 0) {
      continue;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < 2) return c;
  c.rc = 0;
  c.archive = positional[0];
  c.mount = positional[1];
  return c;
}

std::string reference_unescape(const uint8_t* f, size_t n) {
  std::string out;
  auto octal = [](uint8_t c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < n; ++i) {
    if (f[i] == '\\' && i + 3 < n && octal(f[i + 1]) && octal(f[i + 2]) && octal(f[i + 3])) {
      out.push_back(static_cast<char>(((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')) & 0xff));
      i += 3;
    } else {
      out.push_back(static_cast<char>(f[i]));
    }
  }
  return out;
}

std::string own(char* text) {
  FUZZ_CHECK(text != nullptr, "a result text is missing");
  std::string s = text;
  std::free(text);
  return s;
}

void mount_table(const uint8_t* data, size_t size) {
  fuzz::Reader in{data, size};
  const size_t path_len = in.u8() % 64;
  const fuzz::Bytes raw_path = in.take(path_len);
  std::string path = "/mnt/";
  for (uint8_t b : raw_path) path.push_back(b == 0 ? '/' : static_cast<char>(b));
  // The table is text: NUL bytes, which /proc/mounts never holds, become 'x'.
  fuzz::Bytes table = in.rest();
  for (uint8_t& b : table) b = b == 0 ? 'x' : b;
  // Only the stand-in daemon may serve anything: process 1 keeps no command
  // line from an earlier input.
  write_file(root() + "/1/cmdline", nullptr, 0);
  const std::string mounts = root() + "/mounts";
  write_file(mounts, table.data(), table.size());
  mount_set_mounts_file(mounts.c_str());

  // The reference: daemon mount points in table order, the longest that
  // holds the path, and the daemon serving it.
  const std::string canon = own(canonical_path(path.c_str()));
  std::string best;
  bool found = false;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = start;
    while (end < table.size() && table[end] != '\n') ++end;
    const std::string line(reinterpret_cast<const char*>(table.data() + start), end - start);
    start = end + 1;
    size_t s1 = line.find(' ');
    size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    size_t s3 = s2 == std::string::npos ? s2 : line.find(' ', s2 + 1);
    if (s3 == std::string::npos) continue;
    const std::string point_field = line.substr(s1 + 1, s2 - s1 - 1);
    const std::string type_field = line.substr(s2 + 1, s3 - s2 - 1);
    const std::string point = reference_unescape(
        reinterpret_cast<const uint8_t*>(point_field.data()), point_field.size());
    const std::string type = reference_unescape(reinterpret_cast<const uint8_t*>(type_field.data()),
                                                type_field.size());
    if (std::string(type.c_str()) != "fuse.kesto_mount") continue;
    const std::string m = point.c_str();  // the library's texts end at a NUL
    const bool holds = canon == m || (canon.compare(0, m.size(), m) == 0 && canon.size() > m.size() &&
                                      canon[m.size()] == '/');
    if (holds && (!found || m.size() > best.size())) {
      best = m;
      found = true;
    }
  }
  bool expect_ok = false;
  std::string inside;
  if (found) {
    char* c = canonical_path(best.c_str());
    expect_ok = c != nullptr && std::string(c) == "/mnt/kesto";
    std::free(c);
    inside = canon.substr(best.size());
    if (!inside.empty() && inside[0] == '/') inside.erase(0, 1);
  }

  char* archive = nullptr;
  char* point = nullptr;
  char* in_archive = nullptr;
  const int rc = resolve_mounted_path(path.c_str(), &archive, &point, &in_archive);
  FUZZ_CHECK(rc == (expect_ok ? 0 : -1), "resolve_mounted_path gave %d for %s", rc, path.c_str());
  if (rc == 0) {
    FUZZ_CHECK(own(archive) == "/srv/a.kesto", "archive behind the mount");
    FUZZ_CHECK(own(point) == best, "mount point");
    FUZZ_CHECK(own(in_archive) == inside, "path inside the archive");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  root();
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 0) {
    write_file(root() + "/1/cmdline", data, size);
    char* archive = nullptr;
    char* point = nullptr;
    char* cwd = nullptr;
    const int rc = read_daemon_cmdline("1", &archive, &point, &cwd);
    const Cmdline e = reference_cmdline(data, size);
    FUZZ_CHECK(rc == e.rc, "read_daemon_cmdline gave %d, the grammar %d", rc, e.rc);
    if (rc == 0) {
      FUZZ_CHECK(own(archive) == e.archive, "archive argument");
      FUZZ_CHECK(own(point) == e.mount, "mount point argument");
      FUZZ_CHECK(own(cwd) == "/srv/daemon", "working directory");
    }
  } else if (mode == 1) {
    char* text = unescape_mount_field(reinterpret_cast<const char*>(data), size);
    const std::string expected = reference_unescape(data, size);
    FUZZ_CHECK(text != nullptr && std::memcmp(text, expected.data(), expected.size()) == 0 &&
                   text[expected.size()] == '\0',
               "unescape_mount_field of %zu bytes", size);
    std::free(text);
  } else {
    mount_table(data, size);
  }
  return 0;
}
