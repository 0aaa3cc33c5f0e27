// Helpers for tests that run inside the sandbox: the built boxwarden binary
// run as the panel runs it, and a tool temporarily replaced by a wrapper.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace boxwarden::test {

inline const std::string kUnset = "\x01unset";

struct RunResult {
    int status = -1;      // exit status, or 128 + signal
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs boxwarden with the given arguments (not including the program name).
// env entries are set in the inherited environment; the value kUnset removes
// the variable instead.
RunResult runBoxwarden(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {});

// Runs any program the same way (args[0] is the program path).
RunResult runProgram(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& input = "");

// Bind-mounts a shell script with the given body over a tool (for example
// /usr/sbin/postmap) for the lifetime of the object. Only inside the sandbox.
class ToolOverride {
public:
    ToolOverride(const std::string& tool, const std::string& scriptBody);
    ~ToolOverride();
    ToolOverride(const ToolOverride&) = delete;
    ToolOverride& operator=(const ToolOverride&) = delete;

private:
    std::string tool_;
    std::string script_;
};

// True when running inside scripts/sandbox.sh.
bool inSandbox();

// The live processes of the sandbox whose command name is name. An exited
// process its parent has not yet collected (a zombie) is not counted: the
// sandbox's first process collects orphans only when it is next scheduled.
int processesNamed(const std::string& name);

// Whether something in the sandbox accepts connections on 127.0.0.1:25.
bool port25Open();

// Every process of the sandbox as "pid ppid state name" lines, for failure
// messages.
std::string processList();

}  // namespace boxwarden::test
