// The shared module of the tools, its map:
//   frame.h    temporary file beside a target, finish, durable rename
//   lock.h     the exclusive archive lock, the identity check, the refusal
//   mount.h    live-mount detection through the process and mount tables
//   select.h   selectors on entry names
//   display.h  names and paths as messages show them
//   options.h  command-line values both tools read (poly ids)
//   fd.h       UniqueFd, the owner of a descriptor
//   owners.h   owners of streams and malloc'd texts
//   pipeline.h the ordered pipeline: jobs on workers, commits in order
//   progress.h the progress line on a terminal
#pragma once
#include "common/display.h"
#include "common/fd.h"
#include "common/frame.h"
#include "common/lock.h"
#include "common/mount.h"
#include "common/options.h"
#include "common/owners.h"
#include "common/pipeline.h"
#include "common/progress.h"
#include "common/select.h"
