// Entries of a mounted archive whose stored bytes do not decode, decoded
// again with their lost blocks rebuilt in memory from the archive's recovery
// record (archive/rebuild.h): the mount serves media that cannot be written.
#pragma once
#include "mount/cache.h"
#include "mount/tree.h"

// Decodes entry e of the archive open on fd whole into *out, its stored
// bytes read as the record proves them, and logs that it was rebuilt.  True
// when the data came back proven; false (out empty) when the archive has no
// record, the record cannot rebuild the bytes, or found nothing to rebuild.
bool mount_load_rebuilt(int fd, const MountEntry& e, MountBytes* out);
