// Fuzz target for what the delivery step reads from outside: the ".qmail"
// reader (deliver/instructions) and the recipient address checks
// (deliver/recipient). A .qmail is used whole or refused whole, and every
// line kept is one of the forms the delivery step carries out, with nothing
// that could end a line or start another; an accepted address names a mail
// home inside its domain's directory, whatever its case, and its extension
// splits back into the address.
//
// Input: the .qmail text, a NUL, the recipient address, a NUL, the
// recipient delimiters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "deliver/instructions.h"
#include "deliver/recipient.h"
#include "fuzz_support.h"

namespace dl = boxwarden::deliver;

namespace {

bool hasLineBreakOrNul(const std::string& text) {
    return text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos;
}

void checkInstructions(const std::string& text) {
    const dl::Instructions read = dl::readInstructions(text);
    if (!read.error.empty() && !read.lines.empty()) __builtin_trap();  // all or nothing
    for (const dl::Instruction& line : read.lines) {
        if (line.text.empty() || line.text.size() > dl::kMaxLineLength || hasLineBreakOrNul(line.text))
            __builtin_trap();
        switch (line.kind) {
        case dl::Instruction::Kind::Forward:
            if (line.text.find('@') == std::string::npos || line.text.find_first_of(" \t,\"") != std::string::npos)
                __builtin_trap();
            break;
        case dl::Instruction::Kind::Maildir:
            if (line.text.back() != '/' || (line.text[0] != '.' && line.text[0] != '/')) __builtin_trap();
            break;
        case dl::Instruction::Kind::Mbox:
        case dl::Instruction::Kind::Command:
            break;
        }
    }
}

// A domain directory with homes whose names differ only in case, and one
// that is a link.
const std::string& domainDir() {
    static const std::string dir = [] {
        const std::string d = std::string(boxwarden_fuzz::scratchDir()) + "/d.test";
        ::mkdir(d.c_str(), 0700);
        for (const char* home : {"John", "twin", "TWIN", "alice"}) ::mkdir((d + "/" + home).c_str(), 0700);
        if (::symlink("/", (d + "/link").c_str()) != 0) {
        }
        return d;
    }();
    return dir;
}

void checkHome(const std::string& name) {
    std::string entry;
    const dl::HomeLookup found = dl::findHomeEntry(domainDir(), name, entry);
    if (found != dl::HomeLookup::Found) return;
    if (!dl::equalIgnoringCase(entry, name) || entry.find('/') != std::string::npos || entry == "." ||
        entry == ".." || entry == "link")
        __builtin_trap();
}

void checkAddress(const std::string& address, const std::string& delimiters) {
    std::string local, domain;
    if (!dl::splitAddress(address, local, domain)) return;
    if (local.empty() || local.find('/') != std::string::npos || local == "." || local == ".." ||
        hasLineBreakOrNul(local))
        __builtin_trap();
    if (domain.empty() || domain.find('/') != std::string::npos || domain[0] == '.' || hasLineBreakOrNul(domain))
        __builtin_trap();
    checkHome(local);
    std::string name, extension;
    if (dl::splitExtension(local, delimiters, name, extension)) {
        if (name.empty() || name.size() + 1 + extension.size() != local.size() ||
            local.compare(0, name.size(), name) != 0 || local.compare(name.size() + 1, std::string::npos, extension) != 0)
            __builtin_trap();
        checkHome(name);
        for (const std::string& variable : dl::extensionEnvironment(extension, domain))
            if (variable.find('=') == std::string::npos || hasLineBreakOrNul(variable)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto fields = boxwarden_fuzz::splitFields(data, size, '\0');
    checkInstructions(fields[0]);
    if (fields.size() > 1) checkAddress(fields[1], fields.size() > 2 ? fields[2] : "+");
    return 0;
}
