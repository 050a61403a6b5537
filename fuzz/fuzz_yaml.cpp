// Feeds arbitrary bytes to the YAML reader (yaml-cpp's parser and our tree builder) and, when
// they parse, to the schema reader and the validation of a configuration. Nothing may crash, hang
// or allocate beyond the reader's limits.
#include "config/build_tasks.hpp"
#include "config/task_table.hpp"
#include "config/yaml.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto document = config::yaml::parse(text);
    if (!document) {
        return 0;
    }
    auto table = config::read_task_table(*document);
    if (table) {
        (void)config::check_table(*table, "/fuzz/.frondelle.yml");
    }
    return 0;
}
