/*
 * Tells a sync conflict copy by one fixed infix, matched case-sensitively.
 */
#include "memory/conflict.h"

bool isSyncConflictName(std::string_view fileName) {
  return fileName.find(".sync-conflict-") != std::string_view::npos;
}
