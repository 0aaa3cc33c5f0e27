// What the table store's whole-table rewrite (table_store.cc) and its
// in-place changes (table_in_place.cc) share: map names and the files behind
// them (table_names.cc), and the postmap runs (table_store.cc). Private to
// src/postfix. A postmap run that
// fails throws PostfixConfigurationError (or PostfixDatabaseError for a
// removal); the name helpers never fail, except databasePath for a map type
// postmap cannot be asked to rebuild.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "postfix/table_store.h"
#include "process/pipe.h"

namespace tavro::mail::postfix::table_postmap {

// The file part of a map name "type:path" (the whole name when it has no
// type), and the type part (empty when none).
std::string tablePath(const std::string& table);
std::string tableType(const std::string& table);
// The suffix of the database file postmap builds for a table of this type
// next to its source (no type: Postfix's default_database_type, hash on
// Debian); throws PostfixConfigurationError for a type it cannot rebuild.
std::string databaseSuffix(const std::string& type, const std::string& table);
// The database file postmap builds beside the table's source, and the index
// file beside it.
std::string databasePath(const std::string& table);
std::string indexPath(const std::string& table);

// Whether postmap stores a key or value as written: keys it would not fold,
// values without blanks at the ends it would trim.
bool keyStoredAsWritten(const std::string& key);
bool valueStoredAsWritten(const std::string& value);

bool succeeded(int status);
[[noreturn]] void throwConfigurationError(const std::string& errors);
// Runs postmap with stderr collected into errors; returns the raw wait status.
int runPostmap(const process::ProcessParameters& params, const process::InputChannel& input,
               const process::OutputReceiver& output, std::string& errors);
// An absent key makes postmap -d exit non-zero without an error line: not
// a failure.
void checkRemoval(int status, const std::string& errors);

// postmap -r -i of the records, and postmap -d - of the keys (read from its
// input, so a key "-" is a key); the caller holds the table's lock.
void putRecords(const std::string& table, const detail::RecordList& records);
void deleteKeys(const std::string& table, const std::vector<std::string>& keys);
// Every line of the table's dump (postmap -s), to sink.
void dumpLines(const std::string& table, const std::function<void(const std::string&)>& sink);

}  // namespace tavro::mail::postfix::table_postmap
