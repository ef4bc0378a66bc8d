// The recovery record's entry identity.  See recovery.h.
#include "archive/recovery.h"

#include <cstring>

int recovery_entry_is_record(const EntryInfo* info) {
  if (info == nullptr || info->name == nullptr) return 0;
  return std::strcmp(info->name, RECOVERY_ENTRY_NAME) == 0 && info->mode == RECOVERY_ENTRY_MODE &&
                 (info->flags & ENTRY_FLAG_PASSTHROUGH) != 0
             ? 1
             : 0;
}
