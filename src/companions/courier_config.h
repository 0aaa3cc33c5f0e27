// The Courier-IMAP side of the server-wide settings: variable assignments in
// Courier's imapd, imapd-ssl, pop3d and pop3d-ssl files, rewritten under each
// file's lock through a temporary file (owner and mode kept), then a Courier
// restart. Kept beside the Postfix settings, which --set-mail-params changes
// together with these, rather than in src/storage (per-mailbox data). Plain
// functions: 0 or -1, messages through messlog.
#pragma once

namespace tavro::mail::courier {

// The variables the program sets.
inline constexpr const char* kRelayClient = "RELAYCLIENT";
inline constexpr const char* kPopAuth = "POPAUTH";
inline constexpr const char* kShortNames = "SHORTNAMES";
inline constexpr const char* kPoplockTime = "POPLOCK_TIME";

}  // namespace tavro::mail::courier

// What to do with one variable.
enum CourierParamMode { COURIER_PARAM_SET = 0, COURIER_PARAM_REMOVE = 1 };

// One variable request; a list of them ends with a null name.
struct courier_param_t {
    const char* name;   // the variable name
    int mode;           // CourierParamMode; any other value leaves the variable alone
    const char* value;  // for COURIER_PARAM_SET; null is the empty value
};

// Relaying and POP-before-SMTP as Courier sees them: RELAYCLIENT (empty) and
// POPAUTH ("1") set or removed, SHORTNAMES set or removed, POPLOCK_TIME set
// to a positive time, removed for 0, left alone for a negative one.
int set_courier_params(int relayclient, int popauth, int poplockTime, int shortnames);
// SHORTNAMES set to "1" or removed.
int set_courier_shortnames_params(int shortnames);
// Edits the four files, then restarts Courier-IMAP; 0, or -1.
int set_courier_params_list(const courier_param_t* requests);
// The editing alone, without the restart; 0, or -1. A name that is not a
// variable name or a value that would not stay on its line refuses the whole
// list before any file is touched.
int edit_courier_files(const courier_param_t* requests);
