// Map names and the files behind them, for both ways of changing a table.
#include "postfix/table_postmap.h"

#include <cstring>

#include "postfix/errors.h"
#include "postfix/postfix_tools.h"
#include "postfix/table_index.h"

namespace tavro::mail::postfix::table_postmap {

std::string tablePath(const std::string& table) {
    const size_t colon = table.find(':');
    return colon == std::string::npos ? table : table.substr(colon + 1);
}

std::string tableType(const std::string& table) {
    const size_t colon = table.find(':');
    return colon == std::string::npos ? std::string() : table.substr(0, colon);
}

// The file postmap builds for a table of this type next to its source. A
// name without a type gets Postfix's default_database_type, hash on Debian.
std::string databaseSuffix(const std::string& type, const std::string& table) {
    if (type.empty() || type == "hash" || type == "btree") return ".db";
    if (type == "cdb") return ".cdb";
    if (type == "lmdb") return ".lmdb";
    throw PostfixConfigurationError("cannot rewrite " + table + ": unsupported lookup table type");
}

bool keyStoredAsWritten(const std::string& key) {
    for (const char c : key) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (u >= 'A' && u <= 'Z')) return false;
    }
    return true;
}

bool valueStoredAsWritten(const std::string& value) {
    static const char kBlanks[] = " \t\r\f\v";
    return !value.empty() && std::strchr(kBlanks, value.front()) == nullptr &&
           std::strchr(kBlanks, value.back()) == nullptr;
}

std::string databasePath(const std::string& table) {
    return tablePath(table) + databaseSuffix(tableType(table), table);
}

std::string indexPath(const std::string& table) { return tablePath(table) + kTableIndexSuffix; }

}  // namespace tavro::mail::postfix::table_postmap
