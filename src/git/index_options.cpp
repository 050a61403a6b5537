#include "git/index_options.hpp"

#include "git/config_value.hpp"
#include "git/error.hpp"
#include "git/owners.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <thread>

namespace git {
namespace {

// git's estimate of the entries one thread parses in the time it takes to start it.
constexpr std::size_t entries_per_thread = 10000;

}  // namespace

util::Result<IndexWriteOptions> write_options_from(git_repository* repo, std::size_t entry_count) {
    auto snapshot = config_snapshot(repo);
    if (!snapshot) {
        return util::fail(snapshot.error());
    }
    const Config config = std::move(*snapshot);
    IndexWriteOptions options;

    // core.fsync: a list of components, each added, or removed with a leading '-'; "none" clears
    // the list. The index is among "index", "added" and "all"; git's default leaves it out.
    git_buf fsync{};
    if (git_config_get_string_buf(&fsync, config.get(), "core.fsync") == 0) {
        std::string_view list(fsync.ptr, fsync.size);
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!item.empty() && item.front() == ' ') {
                item.remove_prefix(1);
            }
            while (!item.empty() && item.back() == ' ') {
                item.remove_suffix(1);
            }
            const bool remove = !item.empty() && item.front() == '-';
            if (remove) {
                item.remove_prefix(1);
            }
            if (item == "none") {
                options.sync = false;
            } else if (item == "index" || item == "added" || item == "all") {
                options.sync = !remove;
            }
        }
        git_buf_dispose(&fsync);
    }

    // Only an index.skipHash set outright leaves the checksum out. Newer git also takes it from
    // feature.manyFiles, but a git from before the setting (which may be the one the user runs)
    // calls an index without a checksum corrupt in fsck, while every git reads a real checksum.
    auto skip_hash = config_bool(config.get(), "index.skipHash", false);
    // core.untrackedCache is a boolean or "keep"; only false removes the cache.
    util::Result<bool> untracked = true;
    git_buf untracked_text{};
    if (git_config_get_string_buf(&untracked_text, config.get(), "core.untrackedCache") == 0) {
        int value = 1;
        untracked = std::string_view(untracked_text.ptr) == "keep" || git_config_parse_bool(&value, untracked_text.ptr) < 0 ||
                    value != 0;
        git_buf_dispose(&untracked_text);
    }
    auto split = config_bool(config.get(), "core.splitIndex", true);
    for (const auto* result : {&skip_hash, &untracked, &split}) {
        if (!*result) {
            return util::fail(result->error());
        }
    }
    options.skip_hash = *skip_hash;
    options.keep_untracked = *untracked;
    options.split = *split;
    // Outside 0 to 100, git warns and takes the default; so do we, without the warning.
    std::int32_t percent = 0;
    if (git_config_get_int32(&percent, config.get(), "splitindex.maxpercentchange") == 0 && percent >= 0 &&
        percent <= 100) {
        options.split_max_percent_change = static_cast<unsigned>(percent);
    }

    // core.fsmonitor: a hook's path, or true for the built-in daemon; false or unset turns it off.
    git_buf fsmonitor{};
    if (git_config_get_string_buf(&fsmonitor, config.get(), "core.fsmonitor") == 0) {
        int enabled = 1;
        if (git_config_parse_bool(&enabled, fsmonitor.ptr) < 0) {
            enabled = fsmonitor.size > 0 ? 1 : 0;  // a hook's path
        }
        options.keep_fsmonitor = enabled != 0;
        git_buf_dispose(&fsmonitor);
    }

    // index.threads (true for "as many as there are processors") and the two record settings,
    // which follow it when they are not set themselves.
    std::int32_t threads = -1;  // not set
    {
        int value = 0;
        if (git_config_get_bool(&value, config.get(), "index.threads") == 0) {
            threads = value != 0 ? 0 : 1;
        }
        std::int32_t number = 0;
        if (git_config_get_int32(&number, config.get(), "index.threads") == 0) {
            threads = number;
        }
    }
    const bool threads_asked = threads >= 0 && threads != 1;
    auto record_eoie = config_bool(config.get(), "index.recordEndOfIndexEntries", threads_asked);
    auto record_ieot = config_bool(config.get(), "index.recordOffsetTable", threads_asked);
    for (const auto* result : {&record_eoie, &record_ieot}) {
        if (!*result) {
            return util::fail(result->error());
        }
    }
    options.record_end_of_entries = *record_eoie;
    if (*record_ieot && threads != 1) {
        if (threads <= 0) {
            // As many blocks as the other processors can parse while one reads the extensions.
            const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
            options.offset_table_blocks =
                static_cast<unsigned>(std::min(entry_count / entries_per_thread, processors - 1));
        } else {
            options.offset_table_blocks = static_cast<unsigned>(std::min<std::size_t>(threads, entry_count));
        }
    }
    return options;
}

}  // namespace git
