// Catalogs: the entries that describe files, and the solid blocks whose data
// they point into.
//
// A solid archive is a chain of ordinary entries in groups: zero or more
// block entries ("./kesto-block-N", the packed data of several small files
// or one piece of a large file), then one catalog entry ("./kesto-catalog")
// whose data is a list of file records.  A catalog describes exactly the
// entries between the catalog before it (or the archive header) and itself:
// the blocks its records point into, and, in an archive of one entry per
// file, the ordinary entries whose owner, nanoseconds and extended
// attributes it adds.  docs/format.md has the byte layout.
//
// This module only encodes and decodes a catalog's data; it reads no file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "archive/format.h"

constexpr const char CATALOG_ENTRY_NAME[] = "./kesto-catalog";
constexpr const char CATALOG_BLOCK_PREFIX[] = "./kesto-block-";  // then N in decimal, from 1
constexpr uint8_t CATALOG_MAGIC[8] = {'K', 'S', 'T', 'O', 'c', 'a', 't', '1'};

// Limits a reader enforces; a writer never exceeds them.
constexpr uint32_t CATALOG_MAX_RECORDS = 65536;          // records in one catalog
constexpr uint64_t CATALOG_MAX_DATA = 64ull << 20;       // a catalog's decoded data
constexpr uint32_t CATALOG_XATTR_NAME_MAX = 255;         // as the kernel's XATTR_NAME_MAX
constexpr uint32_t CATALOG_XATTR_VALUE_MAX = 65536;      // as the kernel's XATTR_SIZE_MAX
constexpr uint32_t CATALOG_XATTR_TOTAL_MAX = 1u << 20;   // names and values of one record
constexpr uint32_t CATALOG_OWNER_NAME_MAX = 255;

// Where a record's data lies.
enum CatalogPlace {
  CATALOG_PLACE_NONE = 0,   // no data: a directory, FIFO, device, empty file, link (target below)
  CATALOG_PLACE_BLOCK = 1,  // from byte `offset` of block `block` on, continuing at byte 0 of
                            // block + 1, + 2, ... for as many bytes as `size` says
  CATALOG_PLACE_ENTRY = 2,  // the ordinary entry of the same name in the catalog's span
};

struct CatalogXattr {
  std::string name;   // full name with its namespace: "user.x", "security.selinux",
                      // "system.posix_acl_access" (an ACL in the kernel's binary form)
  std::string value;  // raw bytes
};

// One file of the archive, as a catalog stores it.
struct CatalogRecord {
  std::string name;        // the archive name, as an entry's name (a directory ends with "/")
  uint32_t mode = 0;       // st_mode: file type and permission bits, as EntryInfo::mode
  uint64_t size = 0;       // the data's size (a regular file's bytes); 0 for other kinds
  int64_t mtime = 0;       // seconds since the epoch, UTC
  uint32_t mtime_nsec = 0; // 0..999999999
  uint32_t uid = 0, gid = 0;
  std::string uname, gname;  // empty when the writer knew no name
  bool hardlink = false;     // a hard link: `target` names an earlier regular file
  std::string target;        // symbolic link's target, or the hard link's earlier name
  uint32_t dev_major = 0, dev_minor = 0;  // character and block devices
  int place = CATALOG_PLACE_NONE;
  uint64_t block = 0;        // CATALOG_PLACE_BLOCK: the N of the first block
  uint64_t offset = 0;       // CATALOG_PLACE_BLOCK: the first byte in that block's data
  uint8_t sha256[32] = {};   // CATALOG_PLACE_BLOCK: SHA-256 of the file's data
  std::vector<CatalogXattr> xattrs;  // in the order listed by the writer (sorted by name)
  // Not stored: true for a record read from a catalog; false for one a reader
  // made from an ordinary entry's header alone (no owner, whole seconds, no
  // xattrs), as archives written before catalogs give.
  bool described = false;
  // Not stored: set by catalog_decode when the record's xattrs are malformed
  // or break a limit ("xattr value of 70000 bytes exceeds 65536"); the record
  // is then kept without them.
  std::string xattr_fault;
};

// The record of an ordinary entry that no catalog describes, from its header
// and its decoded link target or device numbers (null data for other kinds).
// The mode's type bits are the entry's kind (a mode of permission bits only
// gives a regular file, or a directory for a name ending with "/"); a
// regular file with data has CATALOG_PLACE_ENTRY and the header's SHA-256.
CatalogRecord catalog_record_from_entry(const EntryInfo* info, const uint8_t* data, uint64_t size);

// The catalog entry's data for `records` (in walk order).  0; -1 when a
// record breaks a limit above (nothing is appended then).
int catalog_encode(const std::vector<CatalogRecord>& records, std::vector<uint8_t>* out);

// Parses a catalog's data.  0 with every record; -1 with *why set ("bad
// catalog magic", "record 12: name refused: ..", ...) when the data is not a
// well-formed catalog or breaks a limit (records are counted from 1 in *why,
// and names must pass entry_name_acceptable); records read before the fault
// are kept in *records, so a reader can still use them.  A record whose
// xattrs alone are at fault is kept without them, xattr_fault saying why.
int catalog_decode(const uint8_t* data, uint64_t size, std::vector<CatalogRecord>* records,
                   std::string* why);

// The entry name of block N: "./kesto-block-N".
std::string catalog_block_name(uint64_t n);
// 1 with *n for an entry named as a block, else 0.
int catalog_entry_is_block(const EntryInfo* info, uint64_t* n);
// 1 for an entry named as a catalog, else 0.
int catalog_entry_is_catalog(const EntryInfo* info);
