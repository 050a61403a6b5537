// Feeds arbitrary bytes to the JSON5 reader and, when they parse, to the schema reader and the
// validation of a configuration. Nothing may crash, hang or allocate beyond the reader's limits.
#include "config/build_tasks.hpp"
#include "config/json5.hpp"
#include "config/task_table.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto document = config::json5::parse(text);
    if (!document) {
        return 0;
    }
    auto table = config::read_task_table(*document);
    if (table) {
        (void)config::check_table(*table, "/fuzz/.frondelle.json");
    }
    return 0;
}
