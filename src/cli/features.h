// The "--features" report: PHP assignments into $features telling the panel
// what this mail back end supports. Fixed texts only; nothing is probed.
#pragma once

namespace tavro::mail::postfix::boxwarden_commands {

// Command handler; arguments are ignored (no option parsing, so not even
// "--help"). Prints the whole list on standard output and returns 0.
int printFeatures(int argc, char** argv);

// One "$features['name'] = value;" line; "true" and "false" are printed bare,
// anything else in double quotes. 0, or -1 when nothing could be written.
int print_feature(const char* name, const char* value);

}  // namespace tavro::mail::postfix::boxwarden_commands
