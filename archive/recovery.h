// The recovery record: Reed-Solomon erasure parity over the archive's bytes,
// stored as the archive's last entry (passthrough, so the heal tool copies it
// as read), with per-block CRCs to find damaged blocks and the offset of every
// entry header.  Layout and arithmetic: docs/recovery.md.
#pragma once
#include <cstdint>

#include "archive/format.h"

// The record entry's name.  Its first component is ".", which the name rules
// accept but which the create mode never writes (it drops "." components), so
// no stored file can carry this name by accident.
constexpr const char RECOVERY_ENTRY_NAME[] = "./kesto-recovery-record";
// The record entry's mode: every file-type bit set, which is no file type
// that stat can give, and no permission bits.
constexpr uint32_t RECOVERY_ENTRY_MODE = 0170000u;
// Default parity, in percent of the covered bytes (-r).
constexpr int RECOVERY_DEFAULT_PERCENT = 5;
// Size of one data or parity block.
constexpr uint32_t RECOVERY_BLOCK_SIZE = 4096;

// 1 when the entry is the recovery record: its name is RECOVERY_ENTRY_NAME,
// its mode is RECOVERY_ENTRY_MODE and it is flagged passthrough; else 0 (also
// for a null info or a null name).
int recovery_entry_is_record(const EntryInfo* info);
