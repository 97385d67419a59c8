// The registry's SQL: numbered migrations of its tables, and what every `init` (re)states: the
// roles, the functions stations call and the rights. Internal to the registry library.
#pragma once

namespace registry::schema {

// Run first, as the connecting (admin) user: the roles, the schema, and the lock that makes two
// inits at once take turns.
extern const char* const kPrologue;
// Run as the owner role: the version table.
extern const char* const kVersionTable;
// Step N brings version N-1 to N. A new version appends a step.
extern const char* const kMigrations[];
extern const int kSteps;
// Run as the owner role after the steps: functions and rights, each init (idempotent).
extern const char* const kFunctions;
extern const char* const kRights;

}  // namespace registry::schema
