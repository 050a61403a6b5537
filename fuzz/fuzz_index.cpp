// The index reader on arbitrary bytes: it must refuse what is not an index without reading past
// the end, and what it accepts must survive being written and read again unchanged.
#include "git/index/index_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // No shared index can be found here: a split index is refused like any other broken link.
    const std::filesystem::path no_git_dir = "/nonexistent-frondelle-fuzz";
    auto index = git::IndexFile::parse({data, size}, "fuzz", no_git_dir);
    if (!index) {
        return 0;
    }
    git::IndexWriteOptions options;
    options.record_end_of_entries = true;
    options.offset_table_blocks = 3;
    auto bytes = index->serialize(options);
    if (!bytes) {
        return 0;
    }
    auto again = git::IndexFile::parse(
        {reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()}, "fuzz", no_git_dir);
    if (!again || again->size() != index->size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < index->size(); ++i) {
        if (again->path(i) != index->path(i) || again->entries()[i].mode != index->entries()[i].mode) {
            std::abort();
        }
    }
    return 0;
}
