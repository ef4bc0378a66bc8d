// The mount daemon's operations over arbitrary archives, in process and
// without the kernel.  The first input byte picks the cache budget (so that
// entries of every size take the cached or the streamed path); the rest,
// with every header CRC-32 made right so that mutated headers reach the
// checks behind it, is the archive.  Every node of the tree is looked up,
// listed, read through readlink or opened and read in odd-sized steps from
// odd offsets.  Archives of solid blocks and catalogs take the same path.
// Properties: the tree is consistent (every listed child is found by its
// path, with the attributes its listing gave); a file read whole gives
// exactly its size; every piece of it served equals the bytes of its entry
// as the library's own decoder proves them (the entry's SHA-256); and a file
// in one block also matches its record's SHA-256: no unproven byte is ever
// served.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/checksum.h"
#include "archive/entry_codec.h"
#include "archive/format.h"
#include "fuzz/fuzz_support.h"
#include "mount/fs.h"

namespace {

constexpr uint64_t BUDGETS[4] = {0, 64, 4096, 1 << 20};
constexpr uint64_t READ_CAP = 1 << 20;  // bytes read from one file at most

// The data of entry `id` as the whole-buffer decoder gives it; false when
// that decoder cannot recover it.
bool decode_independently(MountFs* fs, int64_t id, std::vector<uint8_t>* data) {
  const MountEntry& e = fs->tree.entries[static_cast<size_t>(id)];
  std::vector<uint8_t> stored(e.stored_size);
  if (pread(fs->fd, stored.data(), stored.size(), static_cast<off_t>(e.stored_offset)) !=
      static_cast<ssize_t>(stored.size()))
    return false;
  EntryInfo info;
  tree_entry_info(e, &info);
  uint8_t* out = nullptr;
  uint64_t size = 0;
  int32_t corrected = 0;
  if (decode_entry_info(&info, stored.data(), &out, &size, &corrected) != 0) return false;
  data->assign(out, out + size);
  std::free(out);
  return true;
}

// Every byte served lies in a piece whose entry decodes, and equals it there.
void check_served(MountFs* fs, const std::string& path, const MountFile& f, const std::vector<uint8_t>& served) {
  for (uint32_t i = 0; i < f.piece_count; ++i) {
    const MountPiece& p = fs->tree.pieces[f.first_piece + i];
    if (p.length == 0) continue;
    FUZZ_CHECK(p.entry >= 0, "%s served a missing piece", path.c_str());
    std::vector<uint8_t> data;
    FUZZ_CHECK(decode_independently(fs, p.entry, &data), "%s served bytes of an entry that does not decode",
               path.c_str());
    FUZZ_CHECK(p.offset + p.length <= data.size() &&
                   std::memcmp(served.data() + p.file_offset, data.data() + p.offset, p.length) == 0,
               "%s served bytes its entry does not hold", path.c_str());
  }
  if (f.check_sha) {
    uint8_t digest[32];
    sha256_buffer(served.data(), served.size(), digest);
    FUZZ_CHECK(std::memcmp(digest, f.sha256, 32) == 0, "%s served bytes its record does not prove", path.c_str());
  }
}

void visit_file(MountFs* fs, const std::string& path, const MountNode& node, uint8_t step_seed) {
  MountHandle* h = nullptr;
  const int opened = fs_open_file(fs, path.c_str(), O_RDONLY, &h);
  FUZZ_CHECK(opened == 0 || opened == -EIO, "open of %s gave %d", path.c_str(), opened);
  if (opened != 0) return;
  const MountFile& f = fs->tree.files[static_cast<size_t>(node.file)];
  // A read from the middle first, so that a streamed entry is also read
  // out of order.
  std::vector<char> buf(4096);
  if (f.size > 1) {
    const int got = fs_read(fs, h, buf.data(), 100, static_cast<off_t>(f.size / 2));
    FUZZ_CHECK(got == -EIO || (got >= 0 && static_cast<uint64_t>(got) <= 100), "read gave %d", got);
  }
  std::vector<uint8_t> served;
  const size_t step = 1 + step_seed * 13u % 4000u;
  uint64_t total = 0;
  bool failed = false;
  while (total < READ_CAP) {
    const int got = fs_read(fs, h, buf.data(), step, static_cast<off_t>(total));
    if (got < 0) {
      FUZZ_CHECK(got == -EIO, "read of %s gave %d", path.c_str(), got);
      failed = true;
      break;
    }
    if (got == 0) break;
    FUZZ_CHECK(static_cast<size_t>(got) <= step, "read gave %d for %zu", got, step);
    served.insert(served.end(), buf.begin(), buf.begin() + got);
    total += static_cast<uint64_t>(got);
  }
  if (!failed && total < READ_CAP) {
    FUZZ_CHECK(total == f.size, "%s gave %llu bytes of %llu", path.c_str(),
               static_cast<unsigned long long>(total), static_cast<unsigned long long>(f.size));
    check_served(fs, path, f, served);
  }
  fs_release(fs, h);
}

void visit(MountFs* fs, const std::string& path, uint8_t seed, int depth) {
  struct stat st;
  FUZZ_CHECK(fs_getattr(fs, path.c_str(), &st) == 0, "no attributes for %s", path.c_str());
  const int64_t at = tree_lookup(fs->tree, path);
  FUZZ_CHECK(at >= 0, "%s not found", path.c_str());
  const MountNode& node = fs->tree.nodes[static_cast<size_t>(at)];
  // Every listed xattr is found with the length the listing implies.
  const int listed = fs_listxattr(fs, path.c_str(), nullptr, 0);
  FUZZ_CHECK(listed >= 0, "listxattr of %s gave %d", path.c_str(), listed);
  if (listed > 0) {
    std::vector<char> names(static_cast<size_t>(listed));
    FUZZ_CHECK(fs_listxattr(fs, path.c_str(), names.data(), names.size()) == listed, "listxattr of %s", path.c_str());
    FUZZ_CHECK(names.back() == '\0', "xattr names of %s do not end with a NUL", path.c_str());
    for (size_t i = 0; i < names.size(); i += std::strlen(names.data() + i) + 1) {
      const int len = fs_getxattr(fs, path.c_str(), names.data() + i, nullptr, 0);
      FUZZ_CHECK(len >= 0, "listed xattr %s of %s not found", names.data() + i, path.c_str());
      std::vector<char> value(static_cast<size_t>(len) + 1);
      FUZZ_CHECK(fs_getxattr(fs, path.c_str(), names.data() + i, value.data(), value.size()) == len,
                 "xattr %s of %s changed its length", names.data() + i, path.c_str());
    }
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth > 64) return;
    std::vector<std::pair<std::string, mode_t>> children;
    FUZZ_CHECK(fs_readdir(fs, path.c_str(), 0, [&](const char* name, const struct stat* s, uint64_t) {
                 if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
                   children.emplace_back(name, s->st_mode);
                 return false;
               }) == 0,
               "readdir of %s", path.c_str());
    for (const auto& [name, mode] : children) {
      const std::string child = path == "/" ? "/" + name : path + "/" + name;
      struct stat cs;
      FUZZ_CHECK(fs_getattr(fs, child.c_str(), &cs) == 0 && cs.st_mode == mode, "%s listed but not found",
                 child.c_str());
      visit(fs, child, static_cast<uint8_t>(seed + 1), depth + 1);
    }
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const int r = fs_readlink(fs, path.c_str(), target, sizeof target);
    FUZZ_CHECK(r == 0 || r == -EIO, "readlink of %s gave %d", path.c_str(), r);
    if (r == 0) FUZZ_CHECK(std::strlen(target) <= node.size, "link longer than its size");
  } else if (S_ISREG(st.st_mode)) {
    visit_file(fs, path, node, seed);
  } else {
    MountHandle* h = nullptr;
    FUZZ_CHECK(fs_open_file(fs, path.c_str(), O_RDONLY, &h) == -EACCES, "special file opened");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  crc32_init();
  const uint64_t budget = BUDGETS[data[0] & 3];
  const fuzz::Bytes archive = fuzz::with_header_crcs(data + 1, size - 1, crc32_compute);
  const int fd = memfd_create("mount-ops-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (!archive.empty() && write(fd, archive.data(), archive.size()) != static_cast<ssize_t>(archive.size())) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  {
    MountFs fs;
    if (fs_open(&fs, path.c_str(), budget) == 0) visit(&fs, "/", data[0], 0);
    fs_close(&fs);
  }
  close(fd);
  return 0;
}
