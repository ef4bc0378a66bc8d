// The archive container, the map of the subsystem:
//   support.h      program name, messages, allocation, polynomial and size texts, paths
//   checksum.h     CRC-32, CRC-16, SHA-256
//   format.h       ArchiveHeader, EntryHeader, EntryInfo, name rules, end marker
//   scan.h         ArchiveIndex and the validating scan; copy_bytes
//   compress.h     lzip members through lzlib
//   metadata.h     mode and time texts, time filters
//   entry_codec.h  whole-entry encode and decode with CRC-16 and candidate fallback
#pragma once
#include "archive/checksum.h"
#include "archive/compress.h"
#include "archive/entry_codec.h"
#include "archive/format.h"
#include "archive/metadata.h"
#include "archive/scan.h"
#include "archive/support.h"
