// Record filters for whole-table rewrites (TableStore::filterRecords):
// how a dumped record line is split into key and value, judged element by
// element, rewritten and put back together. Pure text work, no I/O except
// the rewrite's output stream in DataStreamFilter.
// A replacement that cannot stand in a table throws std::invalid_argument.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "postfix/tables.h"
#include "util/strings.h"

namespace tavro::mail::postfix::table_filters {

// S belongs to domain D when it is D, or ends in "@" D, or (with subdomains)
// in "." D. Byte-wise and case-sensitive, as Postfix stores the keys.
inline bool belongsToDomain(const std::string& s, const std::string& domain, bool subdomains) {
    if (s.size() < domain.size() || s.compare(s.size() - domain.size(), domain.size(), domain) != 0)
        return false;
    if (s.size() == domain.size()) return true;
    const char before = s[s.size() - domain.size() - 1];
    return before == '@' || (subdomains && before == '.');
}

namespace detail {
// Kept here for the callers that name it so.
using tavro::printable;

// A replacement text ends up as a key or a list element of a table line.
inline const std::string& checkedElement(const std::string& text) {
    if (!tables::isTableKey(text))
        throw std::invalid_argument("invalid lookup table element '" + printable(text) + "'");
    return text;
}
// The same key and value, whatever blanks separate them (postmap -s
// writes a tab, the filters a space).
inline bool sameRecord(const std::string& a, const std::string& b) {
    static const char kBlanks[] = " \t";
    const size_t keyA = std::min(a.find_first_of(kBlanks), a.size());
    const size_t keyB = std::min(b.find_first_of(kBlanks), b.size());
    if (a.compare(0, keyA, b, 0, keyB) != 0) return false;
    const size_t valueA = std::min(a.find_first_not_of(kBlanks, keyA), a.size());
    const size_t valueB = std::min(b.find_first_not_of(kBlanks, keyB), b.size());
    return a.compare(valueA, std::string::npos, b, valueB, std::string::npos) == 0;
}
}  // namespace detail

// Which records a filter can change, so that an index can find them
// without reading the table: strings equal to, ending with or starting with
// a text, for the key, each element of the value, or the whole value.
struct Match {
    enum Kind { Equal, Suffix, Prefix };
    Kind kind;
    std::string text;
};
struct Reach {
    bool known = true;  // false: any record (the table must be read)
    std::vector<Match> keys;
    std::vector<Match> elements;
    std::vector<Match> values;
};

// A string's domain matches: itself, "@" domain and, with subdomains, "." domain.
inline void domainMatches(const std::string& domain, bool subdomains, std::vector<Match>& out) {
    out.push_back({Match::Equal, domain});
    out.push_back({Match::Suffix, "@" + domain});
    if (subdomains) out.push_back({Match::Suffix, "." + domain});
}

// Element filters: called on one key or value element; false drops it.

// Keeps every string that does not belong to the domain.
struct NotInDomainFilter {
    NotInDomainFilter(const std::string& domain, bool subdomains)
        : domain(domain), subdomains(subdomains) {}
    bool operator()(std::string& s) const { return !belongsToDomain(s, domain, subdomains); }
    void reach(std::vector<Match>& out) const { domainMatches(domain, subdomains, out); }

    std::string domain;
    bool subdomains;
};

// Moves strings of the old domain to the new one, keeping the local part (or,
// with subdomains, the subdomain labels).
struct ReplaceDomainPart {
    ReplaceDomainPart(const std::string& oldDomain, const std::string& newDomain, bool subdomains)
        : oldDomain(oldDomain), newDomain(detail::checkedElement(newDomain)), subdomains(subdomains) {}
    bool operator()(std::string& s) const {
        if (belongsToDomain(s, oldDomain, subdomains))
            s.replace(s.size() - oldDomain.size(), oldDomain.size(), newDomain);
        return true;
    }
    void reach(std::vector<Match>& out) const { domainMatches(oldDomain, subdomains, out); }

    // Copies, not references: a filter built from temporaries stays valid.
    std::string oldDomain;
    std::string newDomain;
    bool subdomains;
};

// Replaces a string equal to the old text (exact, case-sensitive).
struct ReplaceElementFilter {
    ReplaceElementFilter(const std::string& oldText, const std::string& newText)
        : oldText(oldText), newText(detail::checkedElement(newText)) {}
    bool operator()(std::string& s) const {
        if (s == oldText) s = newText;
        return true;
    }
    void reach(std::vector<Match>& out) const { out.push_back({Match::Equal, oldText}); }

    std::string oldText;
    std::string newText;
};

// Replaces each string equal to one of the old texts by its new text, in
// one pass: several exact renames at once (exact, case-sensitive).
struct ReplaceElementsFilter {
    explicit ReplaceElementsFilter(const std::vector<std::pair<std::string, std::string>>& renames) {
        for (const auto& [oldText, newText] : renames) replacements.emplace(oldText, detail::checkedElement(newText));
    }
    bool operator()(std::string& s) const {
        const auto found = replacements.find(s);
        if (found != replacements.end()) s = found->second;
        return true;
    }
    void reach(std::vector<Match>& out) const {
        for (const auto& replacement : replacements) out.push_back({Match::Equal, replacement.first});
    }

    std::map<std::string, std::string> replacements;
};

// Value filter over a list of elements separated by commas and white space:
// applies the element filter to each and joins the survivors with ", ".
// False (drop the record) when nothing survives.
template <class ElementFilter>
struct ValueListFilter {
    explicit ValueListFilter(const ElementFilter& filter) : filter(filter) {}

    static bool isListSep(char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)); }

    bool operator()(std::string& value) {
        std::string result;
        std::string element;
        bool kept = false;
        for (size_t pos = 0; pos < value.size();) {
            while (pos < value.size() && isListSep(value[pos])) ++pos;
            const size_t start = pos;
            while (pos < value.size() && !isListSep(value[pos])) ++pos;
            if (pos == start) break;  // only separators were left
            element.assign(value, start, pos - start);
            if (!filter(element)) continue;
            if (kept) result += ", ";
            result += element;
            kept = true;
        }
        if (!kept) return false;
        value.swap(result);
        return true;
    }

    ElementFilter filter;
};

// A value in the form the list filters write it: its elements joined by
// ", ". A filter that changes any record rewrites every value not in this
// form. Checked without a copy: the index build asks it of every record.
inline bool isNormalValue(const std::string& value) {
    using Split = ValueListFilter<bool (*)(std::string&)>;
    if (value.empty() || Split::isListSep(value.front()) || Split::isListSep(value.back())) return false;
    for (size_t pos = 0; pos < value.size(); ++pos) {
        if (!Split::isListSep(value[pos])) continue;
        // A run of separators between two elements must be exactly ", ".
        if (value.compare(pos, 2, ", ") != 0 || Split::isListSep(value[pos + 2])) return false;
        pos += 2;
    }
    return true;
}

// Record filter: splits a dumped line into key and value, filters each, and
// puts the line back in the normal form "key value".
template <class KeyFilter, class ValueFilter>
struct KeyValueFilter {
    KeyValueFilter(const KeyFilter& keyFilter, const ValueFilter& valueFilter)
        : keyFilter(keyFilter), valueFilter(valueFilter) {}

    bool operator()(std::string& line) {
        static const char kBlanks[] = " \t";
        const size_t keyEnd = line.find_first_of(kBlanks);
        if (keyEnd == std::string::npos) {
            std::clog << "invalid key/value '" << line << "'" << std::endl;
            return false;
        }
        key_.assign(line, 0, keyEnd);
        if (!keyFilter(key_)) return false;
        const size_t valueStart = line.find_first_not_of(kBlanks, keyEnd);
        if (valueStart == std::string::npos) return false;  // a key without a value
        const size_t valueEnd = line.find_last_not_of(kBlanks) + 1;
        value_.assign(line, valueStart, valueEnd - valueStart);
        if (!valueFilter(value_)) return false;
        line.assign(key_).append(1, ' ').append(value_);
        return true;
    }

    Reach reach() const {
        Reach result;
        keyFilter.reach(result.keys);
        addValueReach(valueFilter, result);
        return result;
    }

    KeyFilter keyFilter;
    ValueFilter valueFilter;

private:
    // A list filter reaches value elements; any other value filter the
    // whole value.
    template <class F>
    static void addValueReach(const F& filter, Reach& reach) { filter.reach(reach.values); }
    template <class F>
    static void addValueReach(const ValueListFilter<F>& filter, Reach& reach) { filter.filter.reach(reach.elements); }

    // Reused between lines so a large table is not one allocation per record.
    std::string key_;
    std::string value_;
};

// Applies one element filter to the key and to every element of the value.
template <class ElementFilter>
struct ElementsFilter : KeyValueFilter<ElementFilter, ValueListFilter<ElementFilter>> {
    explicit ElementsFilter(const ElementFilter& filter)
        : KeyValueFilter<ElementFilter, ValueListFilter<ElementFilter>>(
              filter, ValueListFilter<ElementFilter>(filter)) {}
};

// Cuts a table dump that arrives in chunks of any size into its lines; only
// the current incomplete line is held. Each complete line goes to sink.
class LineSplitter {
public:
    template <class Sink>
    void feed(const std::vector<char>& chunk, Sink&& sink) {
        const char* p = chunk.data();
        const char* end = p + chunk.size();
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl) {
                pending_.append(p, end);
                return;
            }
            pending_.append(p, nl);
            sink(pending_);
            pending_.clear();
            p = nl + 1;
        }
    }

    // Hands on a last line that had no newline; called once the dump has ended.
    template <class Sink>
    void finish(Sink&& sink) {
        if (pending_.empty()) return;
        sink(pending_);
        pending_.clear();
    }

private:
    std::string pending_;
};

// Feeds a record filter from the table dump as it arrives, in chunks of any
// size, and writes every kept line to the output stream. Only the current
// incomplete line is held in memory.
template <class RecordFilter>
class DataStreamFilter {
public:
    DataStreamFilter(const RecordFilter& filter, std::ostream* output) : filter_(filter), output_(output) {}

    void filterChunk(const std::vector<char>& chunk) {
        lines_.feed(chunk, [this](std::string& line) { filterLine(line); });
    }

    // Handles a last line that had no newline; called once the dump has ended.
    void finish() {
        lines_.finish([this](std::string& line) { filterLine(line); });
    }

    // Whether the filter dropped or altered any record so far. A rebuild of
    // an unchanged table would only cost a postmap run over every record.
    bool changed() const { return changed_; }

private:
    void filterLine(std::string& line) {
        if (!changed_) original_.assign(line);
        if (!filter_(line)) {
            changed_ = true;
            return;
        }
        if (!changed_ && !detail::sameRecord(original_, line)) changed_ = true;
        // Written without a flush per line: the stream is flushed and checked
        // as a whole before the table is rebuilt from it.
        output_->write(line.data(), static_cast<std::streamsize>(line.size())).put('\n');
    }

    RecordFilter filter_;
    std::ostream* output_;
    LineSplitter lines_;
    std::string original_;  // the line being filtered, until a change is seen
    bool changed_ = false;
};

}  // namespace tavro::mail::postfix::table_filters
