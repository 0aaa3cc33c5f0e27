// Entry point: one command per run; whatever escapes the dispatcher becomes a
// "Fatal error: " line on the error stream and exit status 1 (2 for an object
// that is not a std::exception).
#include <exception>

#include "cli/dispatch.h"
#include "util/errors.h"

int main(int argc, char** argv) {
    try {
        try {
            return do_main(argc, argv);
        } catch (const std::exception& e) {
            tavro::reportException(e);
            return 1;
        }
    } catch (...) {
        tavro::reportUntypedException();
        return 2;
    }
}
