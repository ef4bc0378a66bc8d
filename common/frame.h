// The commit and rename frame that every in-place writer uses (kesto_heal,
// kesto -c and the modes that rewrite an archive): a temporary file beside
// the target, finished and committed to stable storage, renamed over the
// target in one step, and the directory synced after the rename so that the
// new name survives a power cut.  The target is at every moment either the
// old file or the complete new one.
#pragma once
#include <cstdio>

#include "common/owners.h"

// The directory part of a path: "." without "/", "/" when the only "/" is
// the first character, else everything before the last "/".  New text.
char* path_dirname(const char* path);

// Creates "<dir of target>/.kesto-tmp-XXXXXX" (mode 0600) and opens it "w+b";
// null after its own message on failure, with errno kept.
FILE* open_temp_beside(const char* target, char** temp_path);

// Removes the temporary file `path` should the process end, before
// frame_release_temp, through exit() or a fatal signal (SIGHUP, SIGINT,
// SIGQUIT, SIGTERM, SIGPIPE, SIGXCPU, SIGXFSZ, SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT); the signal then ends the process as it would have.  A
// stack overflow of the calling thread is caught too.  One file at a time;
// path must stay valid until released.
void frame_guard_temp(const char* path);
// open_temp_beside, the new file guarded by frame_guard_temp from the moment
// it exists: a signal that comes meanwhile waits until it is guarded.
FILE* open_guarded_temp_beside(const char* target, char** temp_path);
// Forgets the guarded file: it has been renamed or removed by its owner.
void frame_release_temp();
// Whether an exit() while a file is guarded removes it (the default); with
// false only a fatal signal does, and an exit such as die_out_of_memory's
// leaves the file in place, as kesto_heal's failure rules say.
void frame_guard_on_exit(bool remove);

// Opens an archive that is to be replaced for reading, "rb".  A FIFO or a
// device would block the open or the reads, and cannot be replaced by a
// rename anyway: it is opened without blocking, checked and refused.  Null
// with *reason (the system's text, "Is a directory" or "Not a regular file").
FILE* open_regular_for_reading(const char* path, const char** reason);

// Resolves `path` and opens it for reading without blocking; a FIFO, a
// device or a directory is refused.  0 with *resolved and *archive set; 2
// after "cannot resolve PATH" or "cannot open NAME: why", NAME the resolved
// path when `show_resolved`, else `path` as given.
int open_resolved_for_reading(const char* path, bool show_resolved, Text* resolved, File* archive);

// Resolves, opens and locks an archive that is to be replaced in place
// (kesto_heal, kesto -P and -R; `doing` names the activity in the refusal of
// a held lock).  A FIFO or a device is refused without blocking.  0 with
// *resolved and *archive set; 2 after "cannot resolve", "cannot open" or the
// lock's message.
int open_archive_in_place(const char* path, const char* doing, Text* resolved, File* archive);

// Writes the end marker, flushes, commits to stable storage and closes temp
// (closed in every case).  0; 2 after "cannot finish" or "cannot close"
// naming target, with the temporary file removed.
int finish_archive_temp(FILE* temp, const char* temp_path, const char* target);

// Commits the directory that holds path to stable storage.  0, also when
// the file system cannot sync directories or the directory is not readable;
// -1 with errno otherwise.
int sync_parent_dir(const char* path);

// Renames temp_path over target and syncs target's directory.  0; 2 after
// "cannot <verb> TARGET: reason" when the rename fails (the temporary file
// is removed unless keep_temp_on_failure), or after "cannot sync the
// directory of TARGET: reason" when only the sync fails (the rename is done).
int commit_rename(const char* temp_path, const char* target, const char* verb,
                  bool keep_temp_on_failure);
