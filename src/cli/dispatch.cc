#include "cli/dispatch.h"

#include <iostream>

int do_main(int argc, char** argv) {
    // Placeholder until the command map lands.
    std::cerr << "Error: no command specified" << std::endl;
    return 1;
}
