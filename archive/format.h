// The kesto archive file format, version 5: a 16-byte ArchiveHeader ("KSTO",
// version, archive_info), then entries (80-byte EntryHeader, name, stored
// bytes) back to back, then an end marker of two zero bytes.  All integers
// little-endian.  The header operations print nothing.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr int ARCHIVE_VERSION = 5;
constexpr int ARCHIVE_HEADER_SIZE = 16;
constexpr int ENTRY_HEADER_SIZE = 80;
constexpr unsigned ENTRY_NAME_MAX = 65535;

// Flag word: bits 0..7 compression level, 8..15 poly id low byte, 16 hard
// link, 17 passthrough, 18 ECC, 24..31 poly id high byte; other bits carried
// unchanged.
constexpr uint32_t ENTRY_FLAG_HARDLINK = 1u << 16;
constexpr uint32_t ENTRY_FLAG_PASSTHROUGH = 1u << 17;
constexpr uint32_t ENTRY_FLAG_ECC = 1u << 18;
constexpr uint32_t ENTRY_POLY_ID_MASK = 0xff00ff00u;

inline unsigned compression_level(uint32_t flags) { return flags & 0xffu; }
inline uint16_t entry_poly_id(uint32_t flags) {
  return static_cast<uint16_t>(((flags >> 24) & 0xffu) << 8 | ((flags >> 8) & 0xffu));
}
// flags with both poly id bytes replaced by id.
inline uint32_t entry_with_poly_id(uint32_t flags, uint16_t id) {
  return (flags & ~ENTRY_POLY_ID_MASK) | (uint32_t{id} & 0xffu) << 8 | (uint32_t{id} >> 8) << 24;
}

void put_le16(uint8_t* p, uint16_t v);
void put_le32(uint8_t* p, uint32_t v);
void put_le64(uint8_t* p, uint64_t v);
uint16_t get_le16(const uint8_t* p);
uint32_t get_le32(const uint8_t* p);
uint64_t get_le64(const uint8_t* p);

// The parsed form of one entry header and its name.  A plain value: copying
// it copies the name pointer.
struct EntryInfo {
  char* name;  // owned, NUL-terminated; null when absent
  uint32_t flags;
  uint64_t data_size;
  uint64_t stored_size;
  uint64_t blob_size;
  uint8_t sha256[32];
  uint32_t mode;
  int64_t mtime;
  uint16_t crc16;
};

// The 16 header bytes into out.
void archive_header_bytes(uint32_t archive_info, uint8_t version, uint8_t* out);
// Writes the 16-byte header; returns the bytes written (16 on success).
size_t write_archive_header(FILE* f, uint32_t archive_info, uint8_t version);
// 0: version 5 header, outs set; -1: short read or wrong magic; -2: right
// magic, version not 5 (*version set, *archive_info not).
int read_archive_header(FILE* f, int* version, uint32_t* archive_info);

// The 80 header bytes and the name into out (ENTRY_HEADER_SIZE + name
// length bytes), with the header CRC-32.  0; -1 when the name exceeds 65535
// bytes (nothing written).
int entry_header_bytes(const EntryInfo* info, uint8_t* out);
// 0 written; -1 when the name exceeds 65535 bytes (nothing written) or a
// write is short.  The header CRC-32 is computed here.
int write_entry_header(FILE* f, const EntryInfo* info);
// 0: entry read, info owns its name; 1: end marker (info all zero);
// -1: short read, CRC-32 mismatch, level above 9, unknown poly id with
// ENTRY_FLAG_ECC, or a refused name or one holding a NUL byte (nothing left
// allocated).
int read_entry_header(FILE* f, EntryInfo* info);

// The five name rules: not "/..." , not "..", not "../...", no "/../", not
// ending "/.." (names of 3 bytes or more).  1 acceptable, 0 refused.
int entry_name_acceptable(const char* name, size_t length);
