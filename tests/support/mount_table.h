// The mount table as the tests look at it: the entry of a mount point.
#pragma once
#include <fstream>
#include <string>

namespace mount_table {

// "\040" and the like in a /proc/mounts field, decoded.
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

// The mount-table entry of a mount point (the last one mounted there): its
// source and type, both "" when nothing is mounted there.
struct MountLine {
  std::string source, type;
};
inline MountLine mount_line(const std::string& point) {
  std::ifstream in("/proc/mounts");
  std::string source, where, type, rest;
  MountLine found;
  while (in >> source >> where >> type && std::getline(in, rest))
    if (unescape(where) == point) found = {unescape(source), type};
  return found;
}

}  // namespace mount_table
