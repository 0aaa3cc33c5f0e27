#include "cli/env_password.h"

#include <cstdlib>
#include <string>

namespace tavro::mail::postfix::boxwarden_commands {

namespace {

// Takes a non-empty variable out of the environment into storage that lives
// for the run, so the returned pointer does not depend on how the C library
// manages the environment after unsetenv.
const char* takeVariable(const char* name, std::string& storage) {
    const char* value = std::getenv(name);
    if (!value || !*value) return nullptr;
    storage = value;
    unsetenv(name);
    return storage.c_str();
}

}  // namespace

int get_env_password(const char** password, int* crypted) {
    static std::string plain, hashed;
    if (const char* value = takeVariable(kPlainPasswordVariable, plain)) {
        *password = value;
        *crypted = 0;
        return 0;
    }
    if (const char* value = takeVariable(kCryptedPasswordVariable, hashed)) {
        *password = value;
        *crypted = 1;
        return 0;
    }
    return -1;
}

}  // namespace tavro::mail::postfix::boxwarden_commands
