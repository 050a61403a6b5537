#include "workflow/hidden_edits.hpp"

#include "git/error.hpp"
#include "git/owners.hpp"

#include <git2.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace workflow {
namespace {

// One change from an old text to a new one: the old lines [begin, end) (an empty range is the
// place between two lines where new ones go) and the lines put in their stead.
struct Change {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::string> removed;
    std::vector<std::string> added;
};

struct PatchDeleter {
    void operator()(git_patch* patch) const { git_patch_free(patch); }
};

util::Result<std::vector<Change>> changes_between(std::string_view before, std::string_view after) {
    // The library's initialiser rather than its _INIT macro, whose partial braces clang warns about.
    git_diff_options options{};
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.context_lines = 0;
    options.interhunk_lines = 0;
    options.flags = GIT_DIFF_FORCE_TEXT;
    git_patch* raw = nullptr;
    if (const int rc = git_patch_from_buffers(&raw, before.data(), before.size(), nullptr, after.data(), after.size(),
                                              nullptr, &options);
        rc < 0) {
        return util::fail(git::last_error(rc));
    }
    const std::unique_ptr<git_patch, PatchDeleter> patch(raw);
    std::vector<Change> changes;
    const std::size_t hunks = git_patch_num_hunks(patch.get());
    for (std::size_t h = 0; h < hunks; ++h) {
        const git_diff_hunk* hunk = nullptr;
        std::size_t lines = 0;
        if (const int rc = git_patch_get_hunk(&hunk, &lines, patch.get(), h); rc < 0) {
            return util::fail(git::last_error(rc));
        }
        Change change;
        // For an insertion the old start is the line after which the new lines go.
        const auto start = static_cast<std::size_t>(std::max(hunk->old_start, 0));
        change.begin = hunk->old_lines == 0 ? start : start - 1;
        change.end = change.begin + static_cast<std::size_t>(std::max(hunk->old_lines, 0));
        for (std::size_t l = 0; l < lines; ++l) {
            const git_diff_line* line = nullptr;
            if (const int rc = git_patch_get_line_in_hunk(&line, patch.get(), h, l); rc < 0) {
                return util::fail(git::last_error(rc));
            }
            // Without its line feed: a last line without one gets it once a line follows.
            std::string_view text(line->content, line->content_len);
            if (text.ends_with('\n')) {
                text.remove_suffix(1);
            }
            if (line->origin == GIT_DIFF_LINE_ADDITION) {
                change.added.emplace_back(text);
            } else if (line->origin == GIT_DIFF_LINE_DELETION) {
                change.removed.emplace_back(text);
            }
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Whether two changes of the same old text touch the same place.
bool meet(const Change& a, const Change& b) {
    if (a.begin == a.end || b.begin == b.end) {
        return b.begin <= a.end && a.begin <= b.end;
    }
    return a.begin < b.end && b.begin < a.end;
}

bool holds(const Change& unstaged, const Change& result) {
    if (!meet(unstaged, result)) {
        return false;
    }
    if (!unstaged.added.empty()) {
        if (std::ranges::search(result.added, unstaged.added).begin() != result.added.end()) {
            return true;
        }
        // Typing went on inside the lines the user had changed: each of them is still there, as
        // part of a line of the result, where the staged text did not hold it.
        const auto inside = [](const std::vector<std::string>& lines, const std::string& part) {
            return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(part) != std::string::npos; });
        };
        return std::ranges::all_of(unstaged.added, [&](const std::string& line) {
            return is_blank(line) || (inside(result.added, line) && !inside(unstaged.removed, line));
        });
    }
    return result.begin <= unstaged.begin && unstaged.end <= result.end &&
           result.added.size() + unstaged.removed.size() <= result.removed.size();
}

}  // namespace

util::Result<bool> holds_hidden_changes(std::string_view staged, std::string_view unstaged, std::string_view result) {
    if (result == staged) {
        return false;
    }
    auto hidden = changes_between(staged, unstaged);
    if (!hidden) {
        return util::fail(hidden.error());
    }
    auto made = changes_between(staged, result);
    if (!made) {
        return util::fail(made.error());
    }
    for (const Change& change : *hidden) {
        const bool adds = !std::ranges::all_of(change.added, is_blank);
        const bool only_removes = change.added.empty() && !std::ranges::all_of(change.removed, is_blank);
        if (!adds && !only_removes) {
            continue;  // blank lines alone
        }
        for (const Change& other : *made) {
            if (holds(change, other)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace workflow
