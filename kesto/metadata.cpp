// Owner, group, nanosecond mtime and extended attributes of a node: read at
// -c into a catalog record, applied at -x to the node just made.
//
// Nodes that are not opened (symbolic links, FIFOs, devices) are reached by
// name in their verified parent directory.  The xattr calls have no *at form,
// so the name is given as /proc/self/fd/DIR/LEAF with the l* calls: the
// directory's descriptor pins the parent and the leaf is never followed.
#include "kesto/metadata.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "archive/support.h"
#include "common/display.h"
#include "kesto/cli.h"

namespace {

// ---- names of ids, both ways, cached ---------------------------------------

std::mutex names_mutex;
std::unordered_map<uint32_t, std::string> user_names, group_names;
std::map<std::string, std::optional<uint32_t>> user_ids, group_ids;

// Runs a reentrant database lookup with a buffer that grows on ERANGE.
template <typename Lookup>
bool lookup_with_buffer(Lookup lookup) {
  std::vector<char> buffer(1024);
  for (;;) {
    const int error = lookup(buffer.data(), buffer.size());
    if (error != ERANGE) return error == 0;
    if (buffer.size() >= (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

std::string find_user_name(uint32_t uid) {
  std::string name;
  lookup_with_buffer([&](char* buffer, size_t size) {
    struct passwd entry, *found = nullptr;
    const int error = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, size, &found);
    if (error == 0 && found != nullptr) name = found->pw_name;
    return error;
  });
  return name;
}

std::string find_group_name(uint32_t gid) {
  std::string name;
  lookup_with_buffer([&](char* buffer, size_t size) {
    struct group entry, *found = nullptr;
    const int error = getgrgid_r(static_cast<gid_t>(gid), &entry, buffer, size, &found);
    if (error == 0 && found != nullptr) name = found->gr_name;
    return error;
  });
  return name;
}

std::optional<uint32_t> find_user_id(const std::string& name) {
  std::optional<uint32_t> id;
  lookup_with_buffer([&](char* buffer, size_t size) {
    struct passwd entry, *found = nullptr;
    const int error = getpwnam_r(name.c_str(), &entry, buffer, size, &found);
    if (error == 0 && found != nullptr) id = static_cast<uint32_t>(found->pw_uid);
    return error;
  });
  return id;
}

std::optional<uint32_t> find_group_id(const std::string& name) {
  std::optional<uint32_t> id;
  lookup_with_buffer([&](char* buffer, size_t size) {
    struct group entry, *found = nullptr;
    const int error = getgrnam_r(name.c_str(), &entry, buffer, size, &found);
    if (error == 0 && found != nullptr) id = static_cast<uint32_t>(found->gr_gid);
    return error;
  });
  return id;
}

template <typename Key, typename Value, typename Map, typename Find>
Value cached(Map& map, const Key& key, Find find) {
  {
    std::lock_guard<std::mutex> lock(names_mutex);
    const auto it = map.find(key);
    if (it != map.end()) return it->second;
  }
  // Looked up outside the lock: a slow name service does not hold up the
  // other jobs; two jobs asking at once find the same answer.
  Value value = find(key);
  std::lock_guard<std::mutex> lock(names_mutex);
  map.emplace(key, value);
  return value;
}

// The id that the name stands for on this machine, when the name is one a
// name service could hold (a name with a NUL byte or empty is none).
std::optional<uint32_t> id_of_name(const std::string& name, bool group) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  if (group)
    return cached<std::string, std::optional<uint32_t>>(group_ids, name, find_group_id);
  return cached<std::string, std::optional<uint32_t>>(user_ids, name, find_user_id);
}

// ---- xattr calls on an open node or on a leaf in a directory ----------------

struct Node {
  int fd;
  std::string path;  // when fd < 0: the leaf as the l* calls take it
};

Node node_of(int fd, int dirfd, const char* leaf) {
  Node node{fd, {}};
  if (fd >= 0) return node;
  if (dirfd == AT_FDCWD || leaf[0] == '/')
    node.path = leaf;
  else
    node.path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + leaf;
  return node;
}

ssize_t node_list(const Node& node, char* list, size_t size) {
  return node.fd >= 0 ? flistxattr(node.fd, list, size) : llistxattr(node.path.c_str(), list, size);
}

ssize_t node_get(const Node& node, const char* name, void* value, size_t size) {
  return node.fd >= 0 ? fgetxattr(node.fd, name, value, size)
                      : lgetxattr(node.path.c_str(), name, value, size);
}

int node_set(const Node& node, const std::string& name, const std::string& value) {
  return node.fd >= 0 ? fsetxattr(node.fd, name.c_str(), value.data(), value.size(), 0)
                      : lsetxattr(node.path.c_str(), name.c_str(), value.data(), value.size(), 0);
}

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// The names the kernel lists, asked again while the list grows between the
// size query and the read.  -1 with errno.
int list_names(const Node& node, std::vector<std::string>* names) {
  std::vector<char> list;
  for (int attempt = 0;; ++attempt) {
    const ssize_t size = node_list(node, nullptr, 0);
    if (size < 0) return -1;
    list.resize(static_cast<size_t>(size));
    const ssize_t got = size == 0 ? 0 : node_list(node, list.data(), list.size());
    if (got >= 0) {
      list.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE || attempt == 8) return -1;
  }
  for (size_t at = 0; at < list.size();) {
    const size_t length = strnlen(list.data() + at, list.size() - at);
    if (length > 0) names->emplace_back(list.data() + at, length);
    at += length + 1;
  }
  return 0;
}

// One value; 1 when it vanished since it was listed, -1 with errno.
int read_value(const Node& node, const std::string& name, std::string* value) {
  for (int attempt = 0;; ++attempt) {
    const ssize_t size = node_get(node, name.c_str(), nullptr, 0);
    if (size < 0) return errno == ENODATA ? 1 : -1;
    value->resize(static_cast<size_t>(size));
    const ssize_t got = size == 0 ? 0 : node_get(node, name.c_str(), value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno == ENODATA) return 1;
    if (errno != ERANGE || attempt == 8) return -1;
  }
}

// ---- restore ------------------------------------------------------------------

bool has_prefix(const std::string& name, const char* prefix) {
  return name.compare(0, std::strlen(prefix), prefix) == 0;
}

bool is_acl(const std::string& name) {
  return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

// The namespaces an xattr name may have; anything else is bad data.
bool known_namespace(const std::string& name) {
  for (const char* prefix : {"user.", "trusted.", "security.", "system."})
    if (has_prefix(name, prefix) && name.size() > std::strlen(prefix)) return true;
  return false;
}

// Whether this process sets the xattr at all: root sets every namespace; any
// other user only what the owner of a file may set, user.* and the ACLs.
bool restored_here(const std::string& name, bool root) {
  return root || has_prefix(name, "user.") || is_acl(name);
}

struct Restorer {
  const char* display;
  int status = 0;

  void fail(const std::string& what) {
    std::fflush(stdout);
    print_err("%s: %s: %s\n", program_name, display, what.c_str());
    status = 2;
  }
  void fail_errno(const std::string& what, int error) {
    fail(what + ": " + std::strerror(error));
  }
};

std::string shown(const std::string& name) { return display_name(name.c_str()); }

// The xattrs of the record that may be set, each checked; the bad ones are
// reported and left out.
std::vector<const CatalogXattr*> checked_xattrs(const CatalogRecord& record, Restorer& r) {
  std::vector<const CatalogXattr*> good;
  uint64_t total = 0;
  std::vector<const std::string*> seen;
  for (const CatalogXattr& x : record.xattrs) {
    total += x.name.size() + x.value.size();
    if (x.name.find('\0') != std::string::npos) {
      r.fail("bad xattr name " + shown(x.name) + " (a NUL byte in it) in the archive; not set");
    } else if (x.name.size() > CATALOG_XATTR_NAME_MAX) {
      r.fail("bad xattr name of " + std::to_string(x.name.size()) + " bytes in the archive (at most " +
             std::to_string(CATALOG_XATTR_NAME_MAX) + "); not set");
    } else if (!known_namespace(x.name)) {
      r.fail("bad xattr name " + shown(x.name) +
             " in the archive (not user., trusted., security. or system.); not set");
    } else if (x.value.size() > CATALOG_XATTR_VALUE_MAX) {
      r.fail("xattr " + shown(x.name) + " of " + std::to_string(x.value.size()) +
             " bytes in the archive exceeds " + std::to_string(CATALOG_XATTR_VALUE_MAX) + "; not set");
    } else if (total > CATALOG_XATTR_TOTAL_MAX) {
      r.fail("xattrs in the archive exceed " + std::to_string(CATALOG_XATTR_TOTAL_MAX) +
             " bytes; " + shown(x.name) + " and the rest not set");
      break;
    } else if (std::any_of(seen.begin(), seen.end(),
                           [&](const std::string* s) { return *s == x.name; })) {
      r.fail("xattr " + shown(x.name) + " appears twice in the archive; the first value kept");
    } else {
      seen.push_back(&x.name);
      good.push_back(&x);
    }
  }
  return good;
}


}  // namespace

std::string metadata_user_name(uint32_t uid) {
  return cached<uint32_t, std::string>(user_names, uid, find_user_name);
}

std::string metadata_group_name(uint32_t gid) {
  return cached<uint32_t, std::string>(group_names, gid, find_group_name);
}

uint64_t metadata_xattr_bytes(int fd, int dirfd, const char* leaf) {
  const Node node = node_of(fd, dirfd, leaf);
  const ssize_t listed = node_list(node, nullptr, 0);
  if (listed <= 0) return 0;
  std::vector<std::string> names;
  if (list_names(node, &names) != 0) return 0;
  uint64_t bytes = 0;
  for (const std::string& name : names) {
    const ssize_t value = node_get(node, name.c_str(), nullptr, 0);
    bytes += name.size() + (value > 0 ? static_cast<uint64_t>(value) : 0);
  }
  return std::min<uint64_t>(bytes, CATALOG_XATTR_TOTAL_MAX);
}

int metadata_capture(int fd, int dirfd, const char* leaf, const struct stat& st,
                     CatalogRecord* record, std::string* why) {
  record->uid = static_cast<uint32_t>(st.st_uid);
  record->gid = static_cast<uint32_t>(st.st_gid);
  record->uname = metadata_user_name(record->uid);
  record->gname = metadata_group_name(record->gid);
  if (record->uname.size() > CATALOG_OWNER_NAME_MAX) record->uname.clear();
  if (record->gname.size() > CATALOG_OWNER_NAME_MAX) record->gname.clear();
  record->mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  record->mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  record->xattrs.clear();

  const Node node = node_of(fd, dirfd, leaf);
  std::vector<std::string> names;
  if (list_names(node, &names) != 0) {
    if (unsupported(errno)) return 0;
    *why = std::string("cannot list xattrs: ") + std::strerror(errno);
    return -1;
  }
  std::sort(names.begin(), names.end());
  uint64_t total = 0;
  int status = 0;
  for (const std::string& name : names) {
    std::string value;
    const int read = read_value(node, name, &value);
    if (read == 1) continue;
    if (read < 0) {
      if (status == 0) *why = "cannot read xattr " + shown(name) + ": " + std::strerror(errno);
      status = -1;
      continue;
    }
    if (name.size() > CATALOG_XATTR_NAME_MAX || value.size() > CATALOG_XATTR_VALUE_MAX ||
        total + name.size() + value.size() > CATALOG_XATTR_TOTAL_MAX) {
      if (status == 0)
        *why = "xattr " + shown(name) + " of " + std::to_string(value.size()) +
               " bytes does not fit in the archive's limits; not stored";
      status = -1;
      continue;
    }
    total += name.size() + value.size();
    record->xattrs.push_back({name, std::move(value)});
  }
  return status;
}

int metadata_restore(const KestoOptions* opts, int fd, int dirfd, const char* leaf,
                     const CatalogRecord& record, const char* name) {
  const std::string display = display_name(name);
  Restorer r{display.c_str()};
  const bool root = geteuid() == 0;
  const bool link = S_ISLNK(record.mode);
  const Node node = node_of(fd, dirfd, leaf);

  const CatalogXattr* capability = nullptr;
  if (record.described) {
    if (!record.xattr_fault.empty())
      r.fail("bad xattr data in the archive (" + record.xattr_fault + "); no xattr set");
    for (const CatalogXattr* x : checked_xattrs(record, r)) {
      if (!restored_here(x->name, root)) continue;
      // A chown drops file capabilities: set after it.
      if (x->name == "security.capability") {
        capability = x;
        continue;
      }
      if (node_set(node, x->name, x->value) != 0) r.fail_errno("cannot set xattr " + shown(x->name), errno);
    }

    const bool same_owner = opts == nullptr || !opts->no_same_owner;
    if (root && same_owner) {
      const bool numeric = opts != nullptr && opts->numeric_owner;
      uint32_t uid = record.uid, gid = record.gid;
      if (!numeric) {
        if (const auto id = id_of_name(record.uname, false)) uid = *id;
        if (const auto id = id_of_name(record.gname, true)) gid = *id;
      }
      const int done = fd >= 0 ? fchown(fd, uid, gid)
                               : fchownat(dirfd, leaf, uid, gid, AT_SYMLINK_NOFOLLOW);
      if (done != 0)
        r.fail_errno("cannot set the owner " + std::to_string(uid) + ":" + std::to_string(gid), errno);
    }
    if (capability != nullptr && node_set(node, capability->name, capability->value) != 0)
      r.fail_errno("cannot set xattr " + shown(capability->name), errno);
  }

  if (!link) {
    const bool keep_setid = opts != nullptr && opts->keep_setid;
    const mode_t mode = record.mode & (keep_setid ? 07777u : 01777u);
    const int done = fd >= 0 ? fchmod(fd, mode) : fchmodat(dirfd, leaf, mode, 0);
    if (done != 0) r.fail_errno("cannot set the mode", errno);
  }

  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(record.mtime);
  times[1].tv_nsec = 0;
  if (record.described) {
    if (record.mtime_nsec < 1000000000u)
      times[1].tv_nsec = static_cast<long>(record.mtime_nsec);
    else
      r.fail("bad mtime nanoseconds " + std::to_string(record.mtime_nsec) +
             " in the archive; whole seconds set");
  }
  const int done = fd >= 0 ? futimens(fd, times) : utimensat(dirfd, leaf, times, AT_SYMLINK_NOFOLLOW);
  if (done != 0) r.fail_errno("cannot set the time", errno);
  return r.status;
}
