// The pieces -P and -R share: copying an archive's covered bytes into the
// temporary file and writing a record after them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/owners.h"

// Resolves, opens and locks the archive that -P or -R replace in place, as
// kesto_heal does (`doing` names the mode in the refusal of a held lock).
// 0 with *resolved and *archive set; 2 after the message.
int open_archive_in_place(const char* path, const char* doing, Text* resolved, File* archive);

// Copies [0, covered) of in_fd to the start of temp and, when percent is not
// 0, writes the record after it; temp is left at its end for the end marker.
// 0; 2 after "cannot write ARCHIVE: reason".
int write_record_copy(int in_fd, FILE* temp, uint64_t covered, const std::vector<uint64_t>& offsets,
                      int percent, int64_t mtime, int threads, const char* shown_path);
