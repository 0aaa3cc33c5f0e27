// The password the panel hands over in the environment: KVO_PASSWORD (clear
// text) wins over KVO_CRYPTED_PASSWORD (already hashed). Both variables are
// taken out of the environment together, so no child process inherits either
// whichever one is used; the text is never printed.
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

inline constexpr const char* kPlainPasswordVariable = "KVO_PASSWORD";
inline constexpr const char* kCryptedPasswordVariable = "KVO_CRYPTED_PASSWORD";

// Moves both variables, when present, out of the environment into storage
// that lives for the run; the program calls it first thing. Never fails.
void take_env_passwords();

// Takes the variables out as take_env_passwords does when either is still
// in the environment, then answers from what was taken: on success sets
// *password (valid until the next call) and *crypted (0 clear text, 1
// hashed) and returns 0. Returns -1 and leaves both untouched when neither
// was set to a non-empty value.
int get_env_password(const char** password, int* crypted);

}  // namespace tavro::mail::postfix::boxwarden_commands
