// What a file carries beside its data: owner and group (ids and names),
// the mtime's nanoseconds, extended attributes and POSIX ACLs (as their
// xattrs).  -c captures them into a catalog record; -x restores them.
#pragma once
#include <string>
#include <vector>

#include "archive/catalog.h"

struct KestoOptions;

// Fills uid, gid, uname, gname, mtime, mtime_nsec and xattrs of *record from
// `st` and the open node `fd` (a regular file or directory opened by the job;
// -1 for a symbolic link, FIFO or device, whose xattrs are read through
// `dirfd` + `leaf` without following).  0; -1 with *why when the xattrs cannot
// be listed or read (the record keeps what was read; the caller reports it
// and stores the file all the same).
int metadata_capture(int fd, int dirfd, const char* leaf, const struct stat& st,
                     CatalogRecord* record, std::string* why);

// Applies what -x restores of `record` to the node just made: xattrs and ACLs
// (the namespaces the user may set), then owner (root only; by name where the
// name exists here unless --numeric-owner, else by id; never with
// --no-same-owner), then mode bits again (chown clears set-id bits), then
// mtime with nanoseconds.  `fd` is the node open (regular file, directory) or
// -1 with `dirfd` + `leaf` (links and special files, never followed).
// 0; 2 after one message per failure ("NAME: cannot set xattr user.x: ...").
int metadata_restore(const KestoOptions* opts, int fd, int dirfd, const char* leaf,
                     const CatalogRecord& record, const char* display_name);
