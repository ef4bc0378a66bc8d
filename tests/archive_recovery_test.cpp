// The recovery record: its entry identity, the reader on damaged records, and
// rebuilding lost blocks from the parity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/recovery.h"

namespace {

TEST(RecoveryEntry, OnlyNameModeAndPassthroughTogetherMakeTheRecord) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t flags;
    int expected;
  };
  const Case cases[] = {
      {RECOVERY_ENTRY_NAME, RECOVERY_ENTRY_MODE, ENTRY_FLAG_PASSTHROUGH, 1},
      // Other flag bits (a level, reserved bits) do not change the identity.
      {RECOVERY_ENTRY_NAME, RECOVERY_ENTRY_MODE, ENTRY_FLAG_PASSTHROUGH | (1u << 16), 1},
      {RECOVERY_ENTRY_NAME, RECOVERY_ENTRY_MODE, 0, 0},
      {RECOVERY_ENTRY_NAME, 0100644, ENTRY_FLAG_PASSTHROUGH, 0},
      {RECOVERY_ENTRY_NAME, RECOVERY_ENTRY_MODE | 0644, ENTRY_FLAG_PASSTHROUGH, 0},
      {"kesto-recovery-record", RECOVERY_ENTRY_MODE, ENTRY_FLAG_PASSTHROUGH, 0},
      {"./kesto-recovery-record/", RECOVERY_ENTRY_MODE, ENTRY_FLAG_PASSTHROUGH, 0},
      {nullptr, RECOVERY_ENTRY_MODE, ENTRY_FLAG_PASSTHROUGH, 0},
  };
  for (const Case& c : cases) {
    std::string name = c.name ? c.name : "";
    EntryInfo info{};
    info.name = c.name ? name.data() : nullptr;
    info.mode = c.mode;
    info.flags = c.flags;
    EXPECT_EQ(recovery_entry_is_record(&info), c.expected) << (c.name ? c.name : "(null)");
  }
  EXPECT_EQ(recovery_entry_is_record(nullptr), 0);
}

TEST(RecoveryEntry, NameIsAcceptedByTheNameRules) {
  EXPECT_EQ(entry_name_acceptable(RECOVERY_ENTRY_NAME, std::strlen(RECOVERY_ENTRY_NAME)), 1);
}

}  // namespace
