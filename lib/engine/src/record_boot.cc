/*
 * Decides whether a run record belongs to the current boot, going by its boot id when it has one
 * and otherwise by comparing its first member's start with the boot time.
 */
#include "record_boot.h"

namespace playvane::engine {

std::optional<bool> of_this_boot(const RunRecord& record) {
  if (record.boot_id) {
    const auto boot = current_boot_id();
    if (!boot) return std::nullopt;
    return *boot == *record.boot_id;
  }
  const auto boot = boot_time();
  if (!boot) return std::nullopt;
  const RunMember& first = record.members.front();
  // A start of zero never counts as this boot.
  return first.start != 0 && first.start >= *boot;
}

bool of_another_boot(const RunRecord& record) {
  if (!record.boot_id) return false;
  const auto boot = current_boot_id();
  return boot && *boot != *record.boot_id;
}

}  // namespace playvane::engine
