// Message and log functions of the plain-function layers, front ends of the
// diagnostics interface (util/diag.h): messlog2 (a warning with status 0,
// fatal otherwise: tavro::diag::fatal), messlog_plain (the same without the
// system error text) and the replaceable log hook tavro_log with its console
// sink, which prints a message through tavro::diag::emit when its level is
// at most LogLevel. Nothing here exits.
#pragma once

#include <cstdarg>

extern "C" {

typedef void (*tavro_log_fn)(int level, const char* format, ...);
typedef void (*tavro_logv_fn)(int level, const char* format, va_list args);

// The log hook; both start at the console sink.
extern tavro_log_fn tavro_log;
extern tavro_logv_fn tavro_logv;
// Threshold of the console sink; messages of a higher level are dropped.
extern int LogLevel;
// Program path for message prefixes; null means no prefix.
extern char* PROGNAME;

void _tavro_utility_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void _tavro_utility_logv(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Status 0: report and return. Other status: report, then tavro::diag::fatal.
void messlog2(int status, int unused, const char* format, ...) __attribute__((format(printf, 3, 4)));
void vmesslog2(int status, int unused, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
void ex_messlog(char* message, int status);
// messlog2 for a message whose cause is no system error (or that names it in
// its own text): no "System error" line is added. With status 0, errno is
// the same afterwards as before, for the caller to report or return.
void messlog_plain(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // extern "C"

// Log levels used by the utility layers: the levels of tavro::diag.
enum TavroLogLevel { TAVRO_LOG_CRIT = 2, TAVRO_LOG_ERR = 3, TAVRO_LOG_INFO = 6, TAVRO_LOG_DEBUG = 12 };
