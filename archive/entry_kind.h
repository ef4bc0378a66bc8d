// The kind of an entry (regular file, directory, symbolic link, hard link,
// FIFO, device) from the file-type bits of its mode, its name and its flags,
// and whether its data can be what that kind says.
#pragma once
#include <cstdint>

#include "archive/format.h"

enum EntryKind {
  ENTRY_KIND_FILE = 0,
  ENTRY_KIND_DIRECTORY,
  ENTRY_KIND_SYMLINK,
  ENTRY_KIND_HARDLINK,
  ENTRY_KIND_FIFO,
  ENTRY_KIND_CHAR_DEVICE,
  ENTRY_KIND_BLOCK_DEVICE,
  ENTRY_KIND_OTHER,  // a socket or a type no kind names: nothing can be made of it
};

// Type bits 0 are a regular file, or a directory when the name ends with "/";
// a name ending with "/" is a directory whatever the type bits say (older
// writers stored a regular file's type there); ENTRY_FLAG_HARDLINK on a regular file is a hard link.
int entry_kind(const EntryInfo* info);

// The longest target a symbolic-link entry may hold.
constexpr uint64_t ENTRY_LINK_TARGET_MAX = 4095;
// The data of a device entry: major then minor, u32 little-endian each.
constexpr uint64_t ENTRY_DEVICE_DATA_SIZE = 8;

// Null when an entry of this kind can hold data_size bytes (and, when data
// is given, these bytes); otherwise why it cannot, as a message fragment
// ("a directory carrying data", ...).  A hard link's target is checked for
// its form only: whether it names an earlier file is the reader's part.
const char* entry_kind_problem(const EntryInfo* info, const uint8_t* data, uint64_t size);

// The letter of the kind as `ls -l` shows it: '-', 'd', 'l', 'p', 'c', 'b',
// 's' for a socket, '?' for a type no kind names; a hard link shows '-'.
char entry_kind_letter(const EntryInfo* info);
