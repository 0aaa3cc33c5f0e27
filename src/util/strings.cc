/*
 * C-string helpers for the plain-function layers. They trim and ASCII lower-case text in place and
 * build NULL-terminated arrays of malloc'd strings with string_to_mas and string_split, freed by
 * free_array. vasprintf_safe and asprintf_safe write printf output into new text. sh_quote escapes
 * text for a shell word, and printable escapes control bytes for logs. The array builders log and
 * return null when memory runs out.
 */
#include "util/strings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "util/log.h"

namespace {

// White space as isspace() sees it in the C locale, whatever locale is set.
bool isCSpace(unsigned char c) {
    // Tab, newline, vertical tab, form feed and carriage return are the codes 9 to 13.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

size_t arrayLength(char** array) {
    size_t n = 0;
    if (array)
        while (array[n]) ++n;
    return n;
}

}  // namespace

char* tavro_trim(char* text) {
    if (!text) return text;
    // Trailing blanks become NULs in place; leading ones are skipped by returning a pointer into
    // text, so "  ab \n" yields "ab" and the original pointer is the one to free.
    size_t len = strlen(text);
    while (len > 0 && isCSpace(static_cast<unsigned char>(text[len - 1]))) text[--len] = '\0';
    while (isCSpace(static_cast<unsigned char>(*text))) ++text;
    return text;
}

char* strtolower(char* text) {
    if (!text) return text;
    // Only ASCII A to Z change; bytes of other encodings stay as they are.
    for (char* p = text; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    return text;
}

char* strtolower_dynamic(const char* text) {
    if (!text) return nullptr;
    char* copy = strdup(text);
    if (!copy) {
        messlog2(0, 0, "System error: %s\n", strerror(errno));
        return nullptr;
    }
    return strtolower(copy);
}

char** string_to_mas(char** array, const char* text) {
    // Copy first so a failure leaves the caller's array exactly as it was.
    char* copy = strdup(text ? text : "");
    if (!copy) {
        tavro_log(TAVRO_LOG_ERR, "System error: %s\n", strerror(errno));
        return nullptr;
    }
    size_t n = arrayLength(array);
    // n+2 slots hold the existing entries, the new one and the closing null; a null array starts a
    // new one, since realloc of null allocates.
    char** grown = static_cast<char**>(realloc(array, (n + 2) * sizeof(char*)));
    // The original block stays valid after a failed realloc, so only the copy is freed.
    if (!grown) {
        int saved = errno;
        free(copy);
        tavro_log(TAVRO_LOG_ERR, "System error: %s\n", strerror(saved));
        return nullptr;
    }
    grown[n] = copy;
    grown[n + 1] = nullptr;
    return grown;
}

char** string_split(const char* text, const char* delimiters) {
    if (!text) return nullptr;
    if (!delimiters) delimiters = "";
    char** result = nullptr;
    // Leading delimiters are skipped and runs count as one, but a trailing delimiter leaves an
    // empty last token: "a,,b," with "," gives {"a", "b", ""}, and "" gives {""}.
    const char* p = text + strspn(text, delimiters);
    for (;;) {
        size_t n = strcspn(p, delimiters);
        char* token = strndup(p, n);
        char** grown = token ? string_to_mas(result, token) : nullptr;
        // string_to_mas stores its own copy, so this one is freed every time.
        free(token);
        if (!grown) {
            tavro_log(TAVRO_LOG_ERR, "Unable to add string into array");
            // On failure every token built so far is released with the array.
            free_array(result);
            return nullptr;
        }
        result = grown;
        if (p[n] == '\0') break;
        p += n;
        p += strspn(p, delimiters);
    }
    return result;
}

void free_array(char** array) {
    if (!array) return;
    for (char** p = array; *p; ++p) free(*p);
    free(array);
}

char* vasprintf_safe(const char* format, va_list args) {
    char* result = nullptr;
    // Status 1 sends the report to the fatal path; on success the caller owns and frees result.
    if (vasprintf(&result, format, args) < 0) messlog2(1, 0, "Cannot allocate memory: %s", strerror(errno));
    return result;
}

char* asprintf_safe(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* result = vasprintf_safe(format, args);
    va_end(args);
    return result;
}

namespace tavro {

namespace {

// Class of each byte: '*' needs a backslash, 'n' goes between single quotes
// (a backslash-newline would vanish as a line continuation), '-' is copied.
struct ShellClasses {
    char cls[256];
    // Built at compile time; cls() zero-fills the array first, as a constexpr constructor
    // requires.
    constexpr ShellClasses() : cls() {
        for (char& c : cls) c = '-';
        for (unsigned char c : {'\t', ' ', '"', '#', '$', '&', '\'', '(', ')', '*', ';', '<', '>', '?',
                                '[', '\\', '`', '|', '~'})
            cls[c] = '*';
        cls[static_cast<unsigned char>('\n')] = 'n';
    }
};

constexpr ShellClasses shell_escape_chars;

}  // namespace

std::string sh_quote(const std::string& text) {
    std::string out;
    // About a quarter extra is reserved for backslashes.
    out.reserve(text.size() + text.size() / 4);
    for (char c : text) {
        switch (shell_escape_chars.cls[static_cast<unsigned char>(c)]) {
        case '*':
            out += '\\';
            out += c;
            break;
        case 'n':
            out += '\'';
            out += c;
            out += '\'';
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string printable(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace tavro
