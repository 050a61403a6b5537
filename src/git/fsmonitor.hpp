#pragma once

#include "git/index/index_file.hpp"
#include "util/result.hpp"

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The file-system monitor (core.fsmonitor) as git 2.39 uses it: a command that says which paths
// may have changed since a token, so that only those, and the index entries it does not vouch
// for, need a look at the working tree.
namespace git::fsmonitor {

struct Settings {
    enum class Mode : std::uint8_t {
        Disabled,  // unset, false, or an empty command
        Hook,      // a command to run: the fsmonitor-watchman protocol
        Daemon,    // true: git's own daemon, which git has on some platforms only
    };
    Mode mode = Mode::Disabled;
    std::string hook;  // the command, `~/` expanded as git expands a path
    // core.fsmonitorHookVersion when it is 1 or 2; 0 when unset or anything else, which makes
    // git try version 2 first and version 1 after it.
    int hook_version = 0;
};

// Reads core.fsmonitor and core.fsmonitorHookVersion. Error: a setting that git would refuse
// too (a hook version that is no number).
util::Result<Settings> read_settings(git_repository* repo);

// A monitor's answer.
struct Answer {
    std::string token;  // version 2: the token of this answer
    bool everything = false;  // the full-rescan marker "/": take every path as changed
    // The paths that may have changed, relative to the top of the working tree, a directory with
    // a trailing '/'. They point into the parsed output.
    std::vector<std::string_view> paths;
};

// Parses a hook's output for protocol `version` (1 or 2). Strict: none for anything the
// protocol does not allow (no token, an empty path, a path that is absolute or not normalised,
// the marker anywhere but alone), since an answer we cannot read says nothing safe about what
// changed.
std::optional<Answer> parse_answer(std::string_view output, int version);

// Runs `hook` with `version` and `token` as git does, through the shell in `work_dir`, with
// nothing on its standard input and its diagnostics discarded (the display owns the terminal).
// Its output, or none when it could not be started, failed, or wrote more than `max_output`.
std::optional<std::string> run_hook(const std::string& hook, int version, std::string_view token,
                                    const std::filesystem::path& work_dir, std::size_t max_output = std::size_t{1} << 28);

// What asking the monitor did to the index.
struct Refresh {
    bool active = false;  // the monitor is on: an entry it vouches for needs no look
    // Its answer was used: only the paths it reported lost the valid bit. False after a failure,
    // the full-rescan marker or an odd answer (every bit then cleared), and when it is off.
    bool answer_used = false;
    // Whether git would write the index for the monitor's sake alone: the extension added or
    // dropped, bits cleared wholesale, or a long answer.
    bool index_changed = false;
    std::size_t reported = 0;  // paths in a used answer
};

// Asks the configured monitor what changed since the index's token and applies the answer to
// `index` as git does before it compares the working tree: reported paths (and everything below
// a reported directory) lose the valid bit and their directories' untracked-cache data, and the
// new token is recorded. A monitor that fails or answers oddly clears every bit, so that the
// whole working tree is looked at, and leaves the old token in place: the next question then
// covers the time of this one too. With the monitor off every bit is cleared.
util::Result<Refresh> refresh(git_repository* repo, IndexFile& index, const std::filesystem::path& work_dir);

// Applies the reported `paths` to `index` as git does: each path's entry, or every entry below a
// directory (reported with a trailing '/', or a name no entry has), loses the valid bit.
void apply_paths(IndexFile& index, const std::vector<std::string_view>& paths);

// Whether `entry` may carry the valid bit at all: git never sets it on a submodule.
inline bool may_be_valid(const IndexEntry& entry) { return entry.mode != GIT_FILEMODE_COMMIT; }

}  // namespace git::fsmonitor
