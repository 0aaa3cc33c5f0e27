// String helpers of the utility library: trimming, lower-casing, splitting
// into null-terminated arrays of malloc'd strings (freed with free_array),
// checked formatting, quoting a text as one shell word, and showing a text on
// one line.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

// Removes trailing white space in place; returns the first non-blank character.
char* tavro_trim(char* text);
// Lower-cases text in place (C locale); null or empty is left alone. Returns text.
char* strtolower(char* text);
// A malloc'd lower-cased copy; null for null or (after a warning) when out of memory.
char* strtolower_dynamic(const char* text);

// Splits text at runs of delimiter characters into a null-terminated array of
// malloc'd tokens. Leading delimiters are skipped; trailing ones yield one
// final empty token, and an empty text one empty token. Null when out of memory.
char** string_split(const char* text, const char* delimiters);
// Appends a copy of text to a null-terminated array (null = empty) and returns
// the grown array. On failure logs, returns null and leaves array untouched
// (still owned by the caller).
char** string_to_mas(char** array, const char* text);
// Frees every string of the array and the array; accepts null.
void free_array(char** array);

// A malloc'd formatted string; running out of memory ends the program.
char* asprintf_safe(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* vasprintf_safe(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Owning handles for the C-style results above.
struct StringArrayFree {
    void operator()(char** array) const { free_array(array); }
};
using StringArray = std::unique_ptr<char*, StringArrayFree>;

namespace tavro {

// text as one shell word: shell metacharacters and blanks get a backslash, a
// newline is written as '\n' between single quotes, everything else is copied.
std::string sh_quote(const std::string& text);

// text with control characters escaped ("\n", "\t", "\xNN"), so an error
// message naming it stays on one line.
std::string printable(const std::string& text);

}  // namespace tavro
