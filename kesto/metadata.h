// What a file carries beside its data: owner and group (ids and names),
// the mtime's nanoseconds, extended attributes and POSIX ACLs (as their
// xattrs).  -c captures them into a catalog record; -x restores them.
#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/catalog.h"

struct KestoOptions;

// Fills uid, gid, uname, gname, mtime, mtime_nsec and xattrs of *record from
// `st` and the open node `fd` (a regular file or directory opened by the job;
// -1 for a symbolic link, FIFO or device, whose xattrs are read through
// `dirfd` + `leaf` without following).  Names come from the user and group
// databases (cached; empty when unknown or longer than a catalog holds);
// xattrs are every one the kernel lists to this process, sorted by name.
// Safe on several threads at once.  0; -1 with *why when the xattrs cannot
// be listed or read, or break a catalog limit (the record keeps what was read
// within the limits; the caller reports it and stores the file all the same).
// A file system without xattrs gives 0 and none.
int metadata_capture(int fd, int dirfd, const char* leaf, const struct stat& st,
                     CatalogRecord* record, std::string* why);

// The bytes that the node's xattrs (names and values, as the kernel lists
// them now) will take in its record, at most CATALOG_XATTR_TOTAL_MAX; `fd`,
// `dirfd` and `leaf` as for metadata_capture.  0 when it has none or they
// cannot be listed (metadata_capture then reports why).  Never follows a link.
uint64_t metadata_xattr_bytes(int fd, int dirfd, const char* leaf);

// Applies what -x restores of `record` to the node just made, in this order:
// xattrs and ACLs (as root every namespace; otherwise user.* and the
// system.posix_acl_* ACLs only, the others left out in silence), then owner
// (root only; by name where the name exists here unless --numeric-owner,
// else by id; never with --no-same-owner), then security.capability (which a
// chown clears), then the mode bits again (chown clears set-id bits; a
// symbolic link has none), then the mtime with its nanoseconds (the atime
// becomes now).  A record no catalog described (record.described false, as
// archives without catalogs give) gets only its mode and whole-second mtime,
// as before.  `fd` is the node open (regular file, directory) or -1 with
// `dirfd` + `leaf` (links and special files, never followed; `leaf` one name
// in `dirfd`).  Not for a hard link, which shares its file's inode.  `opts`
// may be null (the defaults: no --keep-setid, owner by name).  `name` is the
// entry's name, escaped in messages as names are.
// 0; 2 after one message per failure ("kesto: NAME: cannot set xattr user.x:
// Operation not supported"), including bad, oversized or duplicated xattrs
// in the record and the xattr_fault of its catalog; whatever else can be
// applied is applied all the same.
int metadata_restore(const KestoOptions* opts, int fd, int dirfd, const char* leaf,
                     const CatalogRecord& record, const char* name);

// The owner or group name of an id as this machine knows it ("" when none),
// cached as metadata_capture uses them.  Safe on several threads at once.
std::string metadata_user_name(uint32_t uid);
std::string metadata_group_name(uint32_t gid);
