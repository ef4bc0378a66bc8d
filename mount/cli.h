// The command line of kesto_mount:
//   kesto_mount [-f] [-o OPTIONS] [-cache MIB] ARCHIVE MOUNTPOINT
// "-o", "-e" and "-cache" take a value; every other option starts with "-";
// ARCHIVE and MOUNTPOINT are the two positional arguments.  The live-mount
// detection of kesto_heal reads this grammar from the process table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr uint64_t MOUNT_DEFAULT_CACHE_MIB = 256;
constexpr uint64_t MOUNT_MAX_CACHE_MIB = 1u << 20;

struct MountOptions {
  bool foreground = false;
  std::vector<std::string> fuse_options;  // the -o values, in order
  uint64_t cache_mib = MOUNT_DEFAULT_CACHE_MIB;
  std::string archive;
  std::string mount_point;
};

// 0 with *options set; 1 after a usage message on standard error (bad or
// refused option, wrong argument count); -1 after the help text on standard
// output (-h, --help) or the version (--version).
int cli_parse(int argc, char** argv, MountOptions* options);
