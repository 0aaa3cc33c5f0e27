/*
 * Implements a stream-style query builder over the MySQL C client. Text inserted into a Connection
 * collects in query_, and the pending Insertion mode decides, for each string, whether it is
 * escaped as a value, backtick-quoted as a name or copied raw. Inserting fetch sends the collected
 * text, clears it and wraps the stored result, which Result::fetch then turns into name-keyed Rows
 * one at a time. The handle comes from the live panel session or db_connect on first need, and
 * every failure surfaces as an mError.
 */
#include "db/mysql_connection.h"

#include "db/panel_db.h"
#include "util/uerr.h"

namespace tavro::mysql {

mError::mError(MYSQL* connection, const std::string& context) {
    // A null handle or an errno of 0 falls back to the generic text; context is appended directly
    // after the library message, so callers begin it with a space.
    unsigned number = connection ? mysql_errno(connection) : 0;
    if (number == 0)
        text_ = "Unknown error\n" + context;
    else
        text_ = "MySQL error " + std::to_string(number) + ": " + mysql_error(connection) + context;
}

const Field& Row::operator[](const std::string& column) const {
    auto it = fields_.find(column);
    if (it == fields_.end()) throw mError("No field named " + column + " in result set");
    return it->second;
}

// The row is cleared first, so a false return always leaves it empty; a null result, from a
// statement without rows, gives false on the first call.
bool Result::fetch(Row& row) {
    row.fields_.clear();
    if (!result_) return false;
    MYSQL_ROW values = mysql_fetch_row(result_.get());
    if (!values) return false;
    unsigned count = mysql_num_fields(result_.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(result_.get());
    unsigned long* lengths = mysql_fetch_lengths(result_.get());
    for (unsigned i = 0; i < count; ++i) {
        Field field;
        // A NULL column keeps an empty value with null set; the length from mysql_fetch_lengths
        // lets values with embedded zero bytes survive the assign.
        field.null = values[i] == nullptr;
        field.length = lengths[i];
        if (values[i]) field.value.assign(values[i], lengths[i]);
        // Two selected columns with the same name would collide in the map, so the second one
        // throws instead of overwriting the first.
        if (!row.fields_.emplace(fields[i].name, std::move(field)).second)
            throw mError(std::string("duplicated field ") + fields[i].name);
    }
    return true;
}

Connection::Connection(bool openNow) {
    if (openNow) open();
}

Connection::~Connection() {
    // Only a handle opened by open() outside a session is closed here; session and borrowed
    // handles are closed by their owners.
    if (owned_ && handle_) mysql_close(handle_);
}

void Connection::open() {
    if (handle_) return;
    MysqlHandle own;
    // With a live session the session's handle comes back and own stays empty; otherwise own holds
    // the new handle, so owned_ records exactly that case before release hands closing over to the
    // destructor.
    handle_ = operationConnection(&db_connect, own);
    if (!handle_) throw mError("connection failed");
    owned_ = own != nullptr;
    own.release();
}

Connection& Connection::operator<<(const std::string& text) {
    // The mode is read and reset before any work, so it applies to this one string only, even when
    // escaping throws.
    const Insertion mode = mode_;
    mode_ = Insertion::raw;
    switch (mode) {
        case Insertion::raw:
            query_ << text;
            break;
        case Insertion::value: {
            // Worst case every byte gains a backslash: twice the length plus the terminator, so 5
            // bytes need at most 11.
            std::string escaped(text.size() * 2 + 1, '\0');
            unsigned long n = static_cast<unsigned long>(-1);
            try {
                // Escaping follows the connection's character set, so it needs one.
                open();
                n = mysql_real_escape_string(handle_, &escaped[0], text.data(), text.size());
            } catch (...) {
                abandonQuery();
                throw;
            }
            if (n == static_cast<unsigned long>(-1)) {
                abandonQuery();
                throw mError(handle_, " escaping a value");
            }
            escaped.resize(n);
            query_ << escaped;
            break;
        }
        case Insertion::name:
            // Backticks are doubled, so a`b becomes a``b and stays one identifier inside the
            // backticks the caller writes around it.
            for (char c : text) {
                if (c == '`') query_ << '`';
                query_ << c;
            }
            break;
    }
    return *this;
}

void Connection::abandonQuery() {
    query_.str("");
    query_.clear();
    mode_ = Insertion::raw;
}

Result Connection::operator<<(FetchMarker) {
    std::string query = query_.str();
    // The text is taken and cleared before running, so a failing query cannot become the prefix of
    // the next one.
    abandonQuery();
    open();
    if (mysql_real_query(handle_, query.data(), query.size()) != 0)
        throw mError(handle_, " executing query: " + query);
    MYSQL_RES* result = mysql_store_result(handle_);
    // A statement without a result set (SET, USE) stores nothing and is fine.
    if (!result && mysql_field_count(handle_) != 0)
        throw mError(handle_, " fetching result of query: " + query);
    return Result(result);
}

// No row, a NULL val or any text other than exactly true reads as false; a missing val column
// throws mError, which is caught here as well.
bool getBoolMiscParamSafe(const std::string& param, Connection& connection) {
    try {
        // The name is escaped as a value, so a quote in it cannot change the query.
        Result result = connection << "SELECT    val  FROM misc    WHERE param='" << Insertion::value << param
                                   << "'" << fetch;
        Row row;
        if (!result.fetch(row)) return false;
        const Field& val = row["val"];
        return !val.null && val.value == "true";
    } catch (const mError& e) {
        uerr << "Warning: MySQL Error on Mail Authentication Type query: " << e.what() << ", ignored" << std::endl;
        return false;
    }
}

}  // namespace tavro::mysql
