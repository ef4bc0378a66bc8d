// The daemon: parses the command line, opens and indexes the archive, mounts
// it through FUSE (type "fuse.kesto_mount", the archive path as its source,
// read-only) and serves it with a multi-threaded loop until it is unmounted
// or sent SIGTERM, SIGINT or SIGHUP.  Without -f it detaches once the mount
// is up; the invoking process exits only then, with the mount's outcome.
#pragma once

// The exit status: 0 after a clean unmount (or, detached, once mounted);
// 1 usage error or refused FUSE options; 2 the archive cannot be opened or
// locked, or the mount fails; 3 the archive's scan refuses it.
int daemon_main(int argc, char** argv);
