#include "cli/env_password.h"

#include <cstdlib>
#include <string>

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

struct Taken {
    std::string plain, hashed;
};
Taken taken;

// Copies a variable into storage that lives for the run (so a returned
// pointer does not depend on how the C library manages the environment after
// unsetenv) and removes it, even when empty.
void takeVariable(const char* name, std::string& storage) {
    const char* value = std::getenv(name);
    storage = value ? value : "";
    unsetenv(name);
}

}  // namespace

void take_env_passwords() {
    takeVariable(kPlainPasswordVariable, taken.plain);
    takeVariable(kCryptedPasswordVariable, taken.hashed);
}

int get_env_password(const char** password, int* crypted) {
    if (std::getenv(kPlainPasswordVariable) || std::getenv(kCryptedPasswordVariable)) take_env_passwords();
    if (!taken.plain.empty()) {
        *password = taken.plain.c_str();
        *crypted = 0;
        return 0;
    }
    if (!taken.hashed.empty()) {
        *password = taken.hashed.c_str();
        *crypted = 1;
        return 0;
    }
    return -1;
}

}  // namespace tavro::mail::postfix::boxwarden_commands
