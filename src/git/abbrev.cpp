#include "git/abbrev.hpp"

#include "git/config_value.hpp"
#include "git/owners.hpp"

#include <git2.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace git {
namespace {

constexpr int full_length = GIT_OID_HEXSZ;
constexpr int minimum_length = 4;
constexpr int fallback_length = 7;

// The object count recorded in one pack index: the last fan-out entry. Version 2 and later
// start with a magic number and a version before the fan-out table; version 1 starts with it.
std::uint64_t pack_index_count(const std::filesystem::path& idx) {
    std::ifstream in(idx, std::ios::binary);
    unsigned char header[8];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) {
        return 0;
    }
    const bool versioned = std::memcmp(header, "\377tOc", 4) == 0;
    const std::streamoff fanout = versioned ? 8 : 0;
    std::uint32_t last = 0;
    in.seekg(fanout + 255 * 4);
    if (!in.read(reinterpret_cast<char*>(&last), sizeof last)) {
        return 0;
    }
    return ntohl(last);
}

std::uint64_t count_packed_in(const std::filesystem::path& objects_dir) {
    std::uint64_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(objects_dir / "pack", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".idx") {
            count += pack_index_count(it->path());
        }
    }
    return count;
}

// Like git, only packed objects count (loose ones are cheap to have many of and slow to count),
// including the packs of alternate object stores.
std::uint64_t packed_object_count(git_repository* repo) {
    const std::filesystem::path objects = std::filesystem::path(git_repository_commondir(repo)) / "objects";
    std::uint64_t count = count_packed_in(objects);
    std::ifstream alternates(objects / "info" / "alternates");
    for (std::string line; std::getline(alternates, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::filesystem::path dir(line);
        count += count_packed_in(dir.is_absolute() ? dir : objects / dir);
    }
    return count;
}

// git's automatic length: about 2^n objects expect a collision among about n/2 bits, four bits
// per hex digit, never shorter than 7.
int automatic_length(git_repository* repo) {
    std::uint64_t count = packed_object_count(repo);
    int msb = 0;
    while (count >>= 1) {
        ++msb;
    }
    return std::max(fallback_length, (msb + 1 + 1) / 2);
}

bool is_false_word(const std::string& value) {
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "false" || lower == "no" || lower == "off" || lower.empty();
}

// The starting length from `core.abbrev`, or nullopt when the value is not valid.
std::optional<int> configured_length(git_repository* repo) {
    auto snapshot = config_snapshot(repo);
    if (!snapshot) {
        return std::nullopt;
    }
    const Config config = std::move(*snapshot);
    Buf value;
    const int rc = git_config_get_string_buf(value.get(), config.get(), "core.abbrev");
    if (rc == GIT_ENOTFOUND) {
        return automatic_length(repo);
    }
    if (rc < 0) {
        return std::nullopt;
    }
    const std::string text(value.view());
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "auto") {
        return automatic_length(repo);
    }
    if (is_false_word(text)) {
        return full_length;
    }
    std::int32_t number = 0;
    if (git_config_get_int32(&number, config.get(), "core.abbrev") < 0 || number < minimum_length ||
        number > full_length) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

std::string abbreviate_id(git_repository* repo, const git_oid& id) {
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &id);
    const std::string full(hex);

    auto length = configured_length(repo);
    if (!length) {
        return full;
    }
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) < 0) {
        return full;
    }
    Odb odb(raw);
    int len = *length;
    for (; len < full_length; ++len) {
        git_oid found{};
        const int rc = git_odb_exists_prefix(&found, odb.get(), &id, static_cast<size_t>(len));
        if (rc == GIT_EAMBIGUOUS) {
            continue;
        }
        if (rc < 0 && rc != GIT_ENOTFOUND) {
            return full;
        }
        break;
    }
    git_error_clear();
    return full.substr(0, static_cast<std::size_t>(len));
}

}  // namespace git
