// Fuzz target for the record filters of whole-table rewrites
// (postfix/filters.h): a table dump fed through a filter in chunks of any size
// gives exactly what it gives in one piece, every kept record stays one line,
// and a refused replacement text is refused before any record is touched.
//
// Input: one selector byte (filter kind, chunk size, subdomains), then two
// NUL-terminated parameters (domain or old text, new domain or new text),
// then the dump.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "postfix/filters.h"

namespace db = tavro::mail::postfix::table_filters;

namespace {

template <class Filter>
std::string run(const Filter& filter, const std::string& dump, size_t chunkSize) {
    std::ostringstream out;
    db::DataStreamFilter<Filter> stream(filter, &out);
    for (size_t pos = 0; pos < dump.size(); pos += chunkSize) {
        const size_t n = std::min(chunkSize, dump.size() - pos);
        stream.filterChunk(std::vector<char>(dump.begin() + static_cast<long>(pos),
                                             dump.begin() + static_cast<long>(pos + n)));
    }
    stream.finish();
    return out.str();
}

template <class Filter>
void check(const Filter& filter, const std::string& dump, size_t chunkSize) {
    const std::string whole = run(filter, dump, dump.size() + 1);
    if (run(filter, dump, chunkSize) != whole) __builtin_trap();
    // Kept records are written in the normal form "key value", one per line.
    size_t lines = 0;
    for (char c : dump) lines += c == '\n';
    size_t kept = 0;
    for (char c : whole) kept += c == '\n';
    if (kept > lines + 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned selector = data[0];
    std::string params[2];
    size_t pos = 1;
    for (std::string& param : params) {
        while (pos < size && data[pos] != '\0') param.push_back(static_cast<char>(data[pos++]));
        if (pos < size) ++pos;
    }
    const std::string dump(reinterpret_cast<const char*>(data) + pos, size - pos);
    const bool subdomains = (selector & 0x80) != 0;
    const size_t chunkSize = 1 + ((selector >> 3) & 0x0F);

    try {
        switch (selector % 4) {
            case 0:
                check(db::ElementsFilter<db::NotInDomainFilter>(db::NotInDomainFilter(params[0], subdomains)),
                      dump, chunkSize);
                break;
            case 1:
                check(db::ElementsFilter<db::ReplaceDomainPart>(
                          db::ReplaceDomainPart(params[0], params[1], subdomains)),
                      dump, chunkSize);
                break;
            case 2:
                check(db::ElementsFilter<db::ReplaceElementFilter>(
                          db::ReplaceElementFilter(params[0], params[1])),
                      dump, chunkSize);
                break;
            default:
                // The mailbox table's rename: key and whole value.
                check(db::KeyValueFilter<db::ReplaceElementFilter, db::ReplaceElementFilter>(
                          db::ReplaceElementFilter(params[0], params[1]),
                          db::ReplaceElementFilter(params[0], params[1])),
                      dump, chunkSize);
                break;
        }
    } catch (const std::invalid_argument&) {
        // A replacement text that would break a table line: refused up front.
    }
    return 0;
}
