// Live-mount detection: finds the family's mount daemon kesto_mount in the
// process table by its command line and working directory, and daemon mounts
// ("fuse.kesto_mount") in the mount table.  Prints nothing; the caller frees
// every text it is given.
#pragma once
#include <cstddef>

// Where the process table and the mount table are read from; "/proc" and
// "/proc/mounts" unless a test points them elsewhere; null restores the default.
void mount_set_proc_root(const char* dir);
void mount_set_mounts_file(const char* path);

// 0 with the daemon's archive argument, mount point argument and working
// directory ("" when unreadable); -1 when the process is not a usable kesto_mount.
int read_daemon_cmdline(const char* pid, char** archive_arg, char** mount_arg, char** cwd);

// path when absolute or base is empty, else base + "/" (unless present) + path.
char* join_path(const char* path, const char* base);

// 1 with the canonical mount point of a daemon serving the archive; 0 when
// none does; -1 when the process table cannot be opened.
int find_archive_mount(const char* archive, char** mount_point);

// 0 with the canonical archive path behind a daemon's mount point; -1 otherwise.
int find_mount_archive(const char* mount_point, char** archive);

// 0 with the archive, the mount point and the path inside the archive (no
// leading "/") of a path below a daemon mount; -1 otherwise.
int resolve_mounted_path(const char* path, char** archive, char** mount_point, char** inside);

// The field with every backslash + three octal digits decoded; new text.
char* unescape_mount_field(const char* field, size_t length);
