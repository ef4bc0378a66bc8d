// Parsing the command line.  A writable mount (-e, poly=) is refused for now,
// and so is a -o option that would make the mount writable.
#include "mount/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/support.h"

namespace {

constexpr const char* USAGE = "usage: kesto_mount [-f] [-o OPTIONS] [-cache MIB] ARCHIVE MOUNTPOINT\n";

// `format` must hold exactly one %s, filled by `what`; callers with a fixed text pass "%s" as the
// format. The result 1 is what cli_parse hands back as its own status.
int usage_error(const char* format, const char* what) {
  print_err("%s: ", program_name);
  print_err(format, what);
  print_err("\n%s", USAGE);
  return 1;
}

// Whether a comma-separated -o value asks for a writable mount.
bool asks_writable(const std::string& value) {
  size_t pos = 0;
  // With "ro,rw", pos goes 0, 3, 6: the last item ends at size 5, so pos becomes 6 and the loop
  // stops. An empty value gets one pass and matches nothing.
  while (pos <= value.size()) {
    size_t end = value.find(',', pos);
    if (end == std::string::npos) end = value.size();
    // The whole item is compared, so "rwx" does not match.
    if (value.compare(pos, end - pos, "rw") == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

int cli_parse(int argc, char** argv, MountOptions* options) {
  *options = MountOptions{};
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
      print_out("%s", USAGE);
      print_out("Serves ARCHIVE read-only at MOUNTPOINT.\n"
                "  -f          stay in the foreground (log to standard error)\n"
                "  -o OPTIONS  FUSE mount options, comma-separated (the mount is always ro)\n"
                "  -cache MIB  memory for decoded entries, default %llu\n"
                "  --version   print the version and exit\n",
                static_cast<unsigned long long>(MOUNT_DEFAULT_CACHE_MIB));
      return -1;
    }
    if (!std::strcmp(a, "--version")) {
      print_out("kesto_mount %s\n", KESTO_VERSION);
      return -1;
    }
    if (!std::strcmp(a, "-o") || !std::strcmp(a, "-e") || !std::strcmp(a, "-cache")) {
      if (i + 1 >= argc) return usage_error("option %s needs a value", a);
      // The value is consumed here whatever it looks like, so "-o -h" takes "-h" as the value and
      // prints no help.
      const char* value = argv[++i];
      if (!std::strcmp(a, "-e"))
        return usage_error("%s", "-e (a writable mount) is not supported; the mount is read-only");
      if (!std::strcmp(a, "-o")) {
        if (asks_writable(value)) return usage_error("%s", "-o rw is refused; the mount is read-only");
        options->fuse_options.emplace_back(value);
        continue;
      }
      char* end = nullptr;
      // strtoull leaves errno alone on success, so an old error would otherwise reject a good
      // number.
      errno = 0;
      const unsigned long long mib = std::strtoull(value, &end, 10);
      // strtoull itself accepts leading blanks and signs, and would wrap "-1" to a huge number;
      // the first-digit test rejects these and the empty string. The upper bound also keeps
      // daemon_main's shift to bytes within 64 bits.
      if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 || mib > MOUNT_MAX_CACHE_MIB)
        return usage_error("invalid cache size '%s' (MiB, 0 to 1048576)", value);
      options->cache_mib = mib;
      continue;
    }
    // Without a leading "-", this would otherwise count as a positional argument.
    if (!std::strncmp(a, "poly=", 5))
      return usage_error("%s", "poly= (a writable mount) is not supported; the mount is read-only");
    if (!std::strcmp(a, "-f")) {
      options->foreground = true;
      continue;
    }
    // Must follow every known option; a lone "-" or "--" is refused too.
    if (a[0] == '-') return usage_error("unknown option '%s'", a);
    positional.push_back(a);
  }
  if (positional.size() != 2) return usage_error("%s", "expected ARCHIVE and MOUNTPOINT");
  options->archive = positional[0];
  options->mount_point = positional[1];
  return 0;
}
