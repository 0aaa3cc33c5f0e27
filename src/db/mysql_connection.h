// The panel database as objects: a Connection collects a query from inserted
// text (escaped as a value, quoted as a name, or raw), runs it when the fetch
// marker is inserted and hands back a Result of rows. Failures throw mError.
#pragma once

#include <mysql.h>

#include "db/mysql_result.h"

#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

namespace tavro::mysql {

class mError : public std::exception {
public:
    explicit mError(const std::string& text) : text_(text) {}
    explicit mError(const char* text) : text_(text) {}
    // "MySQL error <number>: <text><context>", or "Unknown error\n<context>".
    mError(MYSQL* connection, const std::string& context);
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// One column of a row: its bytes; null holds for an SQL NULL.
struct Field {
    std::string value;
    unsigned long length = 0;
    bool null = true;
};

// Column name to Field.
class Row {
public:
    // Throws mError for a column the result does not have.
    const Field& operator[](const std::string& column) const;
    bool empty() const { return fields_.empty(); }
    size_t size() const { return fields_.size(); }

private:
    friend class Result;
    std::map<std::string, Field> fields_;
};

class Result {
public:
    // Takes ownership; null stands for a statement without rows.
    explicit Result(MYSQL_RES* result) : result_(result) {}
    // Clears row and fills it with the next row; false when none is left.
    bool fetch(Row& row);

private:
    MysqlResult result_;
};

// How the next inserted string goes into the query; back to raw after it.
enum class Insertion { raw, value, name };

// Inserting it runs the collected query.
struct FetchMarker {};
inline constexpr FetchMarker fetch{};

class Connection {
public:
    // Opens its own connection now when asked to (else at open()).
    explicit Connection(bool openNow = true);
    // Uses a connection owned by the caller.
    explicit Connection(MYSQL* borrowed) : handle_(borrowed) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects through db_connect unless connected; throws "connection failed".
    void open();
    MYSQL* handle() const { return handle_; }

    Connection& operator<<(Insertion mode) {
        mode_ = mode;
        return *this;
    }
    Connection& operator<<(const std::string& text);
    Connection& operator<<(const char* text) { return *this << std::string(text); }
    // Numbers and other non-strings go in as printed, whatever the mode. A
    // char* or char array would bind here before the const char* overload,
    // so they are kept out: every string follows the insertion mode.
    template <class T, class = std::enable_if_t<!std::is_convertible_v<const T&, const char*>>>
    Connection& operator<<(const T& other) {
        query_ << other;
        return *this;
    }
    // Runs the collected text (then forgets it) and returns its rows.
    Result operator<<(FetchMarker);

private:
    // Drops the text collected so far: a query that failed while being built
    // or run must not become the start of the next one.
    void abandonQuery();

    std::ostringstream query_;
    MYSQL* handle_ = nullptr;
    bool owned_ = false;  // opened here, so closed here
    Insertion mode_ = Insertion::raw;
};

// The panel setting param is exactly "true". Errors are reported on uerr as
// a warning and read as false.
bool getBoolMiscParamSafe(const std::string& param, Connection& connection);

}  // namespace tavro::mysql
