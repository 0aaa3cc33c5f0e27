// One whole-table rewrite through TableStore::rewriteRecords, with the
// filter that removes a domain's records (domain0.test, one record in a
// thousand, so every record is read, split and nearly all written back). Prints the wall time in
// seconds and this process's peak resident set in KiB on one line; the
// driver table_rewrite.sh compares it with the same rewrite done in a shell.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "postfix/table_store.h"

namespace db = tavro::mail::postfix::table_filters;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TABLE\n", argv[0]);
        return 2;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        tavro::mail::postfix::TableStore::rewriteRecords(
            argv[1], db::ElementsFilter<db::NotInDomainFilter>(db::NotInDomainFilter("domain0.test", false)));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        rusage self{};
        getrusage(RUSAGE_SELF, &self);
        std::printf("%.3f %ld\n", took.count(), self.ru_maxrss);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "table_rewrite_bench: %s\n", e.what());
        return 1;
    }
}
