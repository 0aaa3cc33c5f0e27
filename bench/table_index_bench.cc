// The one-time build of a table's index (TableIndex::rebuild from the
// table's postmap -s dump), timed alone. Prints the wall time in seconds and
// this process's peak resident set in KiB on one line; the index is left at
// "<table>.index". table_scale.sh times the same build inside a command.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "postfix/table_index.h"
#include "postfix/table_postmap.h"

namespace pf = tavro::mail::postfix;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TABLE\n", argv[0]);
        return 2;
    }
    try {
        const std::string table = argv[1];
        const auto identity = pf::FileIdentity::of(pf::table_postmap::databasePath(table));
        if (!identity) throw std::runtime_error("no database file for " + table);
        const auto start = std::chrono::steady_clock::now();
        pf::TableIndex index(pf::table_postmap::indexPath(table), true);
        index.rebuild([&table](const pf::TableIndex::LineSink& sink) { pf::table_postmap::dumpLines(table, sink); },
                      *identity);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!index.describes(*identity)) throw std::runtime_error("the index does not describe the table");
        rusage self{};
        getrusage(RUSAGE_SELF, &self);
        std::printf("%.3f %ld\n", took.count(), self.ru_maxrss);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "table_index_bench: %s\n", e.what());
        return 1;
    }
}
