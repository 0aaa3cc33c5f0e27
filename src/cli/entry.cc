#include "cli/entry.h"

#include <exception>

#include "util/diag.h"
#include "util/errors.h"

int run_guarded(int argc, char** argv, int (*body)(int, char**)) {
    try {
        try {
            return body(argc, argv);
        } catch (const std::exception& e) {
            tavro::reportException(e);
            return 1;
        }
    } catch (const tavro::diag::FatalExit& fatal) {
        // Its message is out already; the stack has unwound on the way here.
        return fatal.status;
    } catch (...) {
        // Also reached when printing a std::exception throws in turn.
        tavro::reportUntypedException();
        return 2;
    }
}
