// Entry kinds.  The kind is the file-type field of the mode (the bits of
// 0170000, as stat gives them); archives written by tools that stored only
// permission bits have 0 there, and the name's trailing "/" tells a
// directory from a file.
#include "archive/entry_kind.h"

#include <cstring>

namespace {

// Sorts an archive entry into one kind and derives two answers from it: whether its data can fit
// that kind, and which letter a listing shows. The trailing slash of the name is tested first,
// then the type field of the mode, then the hard-link flag. Both other public functions switch on
// that result, so a change in the classification reaches them too. Nothing is stored between
// calls.
constexpr uint32_t TYPE_MASK = 0170000;
constexpr uint32_t TYPE_FIFO = 0010000;
constexpr uint32_t TYPE_CHAR = 0020000;
constexpr uint32_t TYPE_DIRECTORY = 0040000;
constexpr uint32_t TYPE_BLOCK = 0060000;
constexpr uint32_t TYPE_REGULAR = 0100000;
constexpr uint32_t TYPE_SYMLINK = 0120000;
constexpr uint32_t TYPE_SOCKET = 0140000;

// A null or empty name gives false; the n > 0 test keeps n - 1 from wrapping.
bool name_is_directory(const EntryInfo* info) {
  const size_t n = info->name != nullptr ? std::strlen(info->name) : 0;
  return n > 0 && info->name[n - 1] == '/';
}

}  // namespace

int entry_kind(const EntryInfo* info) {
  if (name_is_directory(info)) return ENTRY_KIND_DIRECTORY;
  // The field is compared whole because types share bits: 0120777 masks to 0120000, a symlink,
  // though it contains the regular-file bit 0100000.
  switch (info->mode & TYPE_MASK) {
    case 0:
    case TYPE_REGULAR:
      // The flag counts only here, so a symlink or FIFO carrying it keeps its own kind.
      return (info->flags & ENTRY_FLAG_HARDLINK) ? ENTRY_KIND_HARDLINK : ENTRY_KIND_FILE;
    case TYPE_DIRECTORY: return ENTRY_KIND_DIRECTORY;
    case TYPE_SYMLINK: return ENTRY_KIND_SYMLINK;
    case TYPE_FIFO: return ENTRY_KIND_FIFO;
    case TYPE_CHAR: return ENTRY_KIND_CHAR_DEVICE;
    case TYPE_BLOCK: return ENTRY_KIND_BLOCK_DEVICE;
    default: return ENTRY_KIND_OTHER;
  }
}

const char* entry_kind_problem(const EntryInfo* info, const uint8_t* data, uint64_t size) {
  // With null data only the size rules below apply.
  const bool has_nul = data != nullptr && size > 0 && std::memchr(data, 0, size) != nullptr;
  switch (entry_kind(info)) {
    case ENTRY_KIND_DIRECTORY:
      return size != 0 ? "a directory carrying data" : nullptr;
    case ENTRY_KIND_SYMLINK:
      if (size == 0) return "a symbolic link with an empty target";
      if (size > ENTRY_LINK_TARGET_MAX) return "a symbolic link whose target is longer than 4095 bytes";
      return has_nul ? "a symbolic link whose target holds a NUL byte" : nullptr;
    case ENTRY_KIND_HARDLINK:
      if (size == 0) return "a hard link naming no file";
      if (size > ENTRY_NAME_MAX) return "a hard link whose target name is too long";
      return has_nul ? "a hard link whose target name holds a NUL byte" : nullptr;
    case ENTRY_KIND_FIFO: return size != 0 ? "a FIFO carrying data" : nullptr;
    case ENTRY_KIND_CHAR_DEVICE:
    case ENTRY_KIND_BLOCK_DEVICE:
      return size != ENTRY_DEVICE_DATA_SIZE ? "a device whose data is not 8 bytes" : nullptr;
    // Null here also covers ENTRY_KIND_OTHER, so it does not mean the entry can be created.
    default: return nullptr;
  }
}

char entry_kind_letter(const EntryInfo* info) {
  switch (entry_kind(info)) {
    case ENTRY_KIND_DIRECTORY: return 'd';
    case ENTRY_KIND_SYMLINK: return 'l';
    case ENTRY_KIND_FIFO: return 'p';
    case ENTRY_KIND_CHAR_DEVICE: return 'c';
    case ENTRY_KIND_BLOCK_DEVICE: return 'b';
    // Sockets have no kind of their own, so the mode is read again.
    case ENTRY_KIND_OTHER: return (info->mode & TYPE_MASK) == TYPE_SOCKET ? 's' : '?';
    default: return '-';
  }
}
