// One diagnostics interface for every layer, in the manner of Postfix's
// msg(3): named levels, one sink, and no exit below the program's entry point.
// The older entry points (messlog2, messlog_plain, tavro_log in util/log.h;
// the uerr stream in util/uerr.h) are its front ends, print through its sink
// and keep their texts.
// A fatal message is printed, then fatal() hands its status to the fatal
// action: the entry point makes that throw FatalExit, so the stack unwinds
// (locks released, temporaries removed, roll-backs run) and the entry point
// ends the run with the status. Code run without an entry point (unit tests,
// build tools) keeps the default action: exit with the status.
#pragma once

#include <cstddef>
#include <string>

namespace tavro::diag {

// The levels, with the numbers tavro_log has always taken.
enum Level { Fatal = 2, Error = 3, Warning = 4, Info = 6, Debug = 12 };

// Thrown by fatal() once the entry point asked for it. Not a std::exception,
// so a handler's catch of those lets it through to the entry point.
struct FatalExit {
    int status;  // the exit status the message asked for, never 0
};

// The one sink: text exactly as given, on standard error and then on
// standard output, each flushed, so the panel sees every message on both.
void emit(const std::string& text);
// Its two halves, for the error stream uerr (util/uerr.h), which shows each
// character on standard error at once and copies a line to standard output
// when it is flushed.
void emitError(const char* text, std::size_t size);
void emitCopy(const std::string& text);

// Hands a fatal status on: throws FatalExit when throwing was asked for,
// else exits with it.
[[noreturn]] void fatal(int status);
// Called once by the entry point before the command runs.
void throwOnFatal();

}  // namespace tavro::diag
