// The password the panel hands over in the environment: KVO_PASSWORD (clear
// text) wins over KVO_CRYPTED_PASSWORD (already hashed). The variable read is
// removed so child processes never inherit it; the text is never printed.
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

inline constexpr const char* kPlainPasswordVariable = "KVO_PASSWORD";
inline constexpr const char* kCryptedPasswordVariable = "KVO_CRYPTED_PASSWORD";

// On success sets *password (valid until the next call) and *crypted (0
// clear text, 1 hashed) and returns 0. Returns -1 and leaves both untouched
// when neither variable is set to a non-empty value.
int get_env_password(const char** password, int* crypted);

}  // namespace tavro::mail::postfix::boxwarden_commands
