// The exclusive archive lock that keeps the mount daemon, kesto_heal and the
// rewriting modes of kesto away from an archive another of them holds.  An
// flock on the open file; the identity check after it closes the window in
// which another run renames a new archive over the path.
#pragma once

// Whether the open file fd is still the file at path (same device and inode).
bool still_at_path(int fd, const char* path);

// The refusal for an archive locked elsewhere: "<resolved> is mounted on M;
// unmount it before <activity> ..." when a kesto_mount serves it, else
// "<resolved> is locked by another process; <activity> refused".
void report_locked(const char* resolved, const char* activity);

// Takes an exclusive, non-blocking flock on fd (the archive opened from
// resolved) and checks that the file is still at that path.  0; 2 after
// report_locked, or after "cannot lock RESOLVED: reason" on any other failure.
int lock_archive(int fd, const char* resolved, const char* activity);
