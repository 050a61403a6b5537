#pragma once

#include <cstdint>

namespace git {

// The stat data an index entry records, each field truncated to 32 bits as the file stores it.
struct IndexStat {
    std::uint32_t ctime_seconds = 0;
    std::uint32_t ctime_nanoseconds = 0;
    std::uint32_t mtime_seconds = 0;
    std::uint32_t mtime_nanoseconds = 0;
    std::uint32_t dev = 0;
    std::uint32_t ino = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t size = 0;

    friend bool operator==(const IndexStat&, const IndexStat&) = default;
};

}  // namespace git
