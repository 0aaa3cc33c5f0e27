// Fuzz target for the kvo.conf reader (panel/kvo_conf): any file content is
// read without a fault, and every name the table holds afterwards is found
// again by the lookup (the binary search over the sorted table).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "panel/kvo_conf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boxwarden_fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = std::string(boxwarden_fuzz::scratchDir()) + "/kvo.conf";
    boxwarden_fuzz::writeFile(path, std::string(reinterpret_cast<const char*>(data), size));

    ConfTable table(conf_new_r());
    if (!table) return 0;
    if (conf_read_file_r(path.c_str(), table.get()) != 0) return 0;
    if (table->count > table->capacity) __builtin_trap();
    for (uint32_t i = 0; i < table->count; ++i) {
        const conf_pair_t& entry = table->entries[i];
        if (!entry.name || !entry.value) __builtin_trap();
        if (i > 0 && table->sorted && std::strcmp(table->entries[i - 1].name, entry.name) >= 0) __builtin_trap();
        const char* found = conf_get_r(entry.name, table.get());
        if (!found || std::strcmp(found, entry.value) != 0) __builtin_trap();
    }
    // Setting an existing name replaces its value without adding a row.
    if (table->count > 0) {
        const std::string name = table->entries[0].name;
        const uint32_t before = table->count;
        if (conf_set_r(name.c_str(), "x", table.get()) != 0) return 0;
        conf_finalize_r(table.get());
        const char* found = conf_get_r(name.c_str(), table.get());
        if (table->count != before || !found || std::strcmp(found, "x") != 0) __builtin_trap();
    }
    return 0;
}
