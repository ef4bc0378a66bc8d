// The mount daemon kesto_mount, the map of the subsystem:
//   cli.h      the command line: options, refusals, usage
//   tree.h     the index built at mount time: nodes by path, children by directory
//   cache.h    the LRU cache of proven entry data, shared by the worker threads
//   stream.h   entries larger than the cache: a verification pass, then chunks
//              decoded on demand and checked against the pass's digests
//   readahead.h  background decoding of the entries after an opened one
//   fs.h       the file-system operations on a mounted archive, without FUSE
//   log.h      the daemon's log (standard error in the foreground, else syslog)
//   daemon.h   FUSE: the mount, the detach handshake, the multi-threaded loop
#pragma once
#include "mount/cache.h"
#include "mount/cli.h"
#include "mount/daemon.h"
#include "mount/fs.h"
#include "mount/log.h"
#include "mount/readahead.h"
#include "mount/stream.h"
#include "mount/tree.h"
