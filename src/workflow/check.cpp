/*
 * Checks every configuration file a run could read and reports on each one. It opens the
 * repository from the current directory and lists every file git would show. It gathers the
 * directories holding those files and every directory above them, and hands them to
 * config::check_configs. It adds one report line per configuration found, a warning for each
 * ignored one, and a summary line, then fails once any configuration had problems.
 */
#include "workflow/check.hpp"

#include "config/check.hpp"
#include "git/config_value.hpp"
#include "git/repository.hpp"
#include "selection/file_selection.hpp"
#include "util/repo_path.hpp"
#include "util/shown.hpp"
#include "workflow/workflow_error.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <string>

namespace workflow {

namespace fs = std::filesystem;

util::Result<void> check(const report::Line& parent) {
    auto opened = git::open_from_current_dir();
    if (!opened) {
        return util::fail(opened.error());
    }
    const git::Repository repo = std::move(*opened);
    const fs::path work_dir = git::work_dir(repo.get());
    git::use_quote_path_setting(repo.get());

    // Every directory holding a file git would list, and each directory above it: the places a
    // run looks for configuration files.
    auto files = selection::select_files(repo.get(), work_dir, false, {selection::SelectionMode::Kind::All, {}, {}});
    if (!files) {
        return util::fail(files.error());
    }
    // The empty string is the top of the working tree, so the top is searched even when every file
    // sits in a subdirectory.
    std::set<std::string> dirs{""};
    for (const auto& path : files->paths) {
        // Walks up from the file's own directory: "a/b/c.txt" adds "a/b" and then "a", and a later
        // "a/d.txt" finds "a" already present and stops at once.
        for (auto slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/', slash - 1)) {
            // A slash in first place ends the walk, since searching again from slash - 1 would
            // wrap round to npos and restart from the end of the string.
            if (!dirs.insert(path.substr(0, slash)).second || slash == 0) {
                break;  // this directory and those above it are in already
            }
        }
    }
    std::vector<fs::path> dir_paths;
    dir_paths.reserve(dirs.size());
    // A std::set iterates in sorted order, so dir_paths is sorted too, with the top ("") first.
    for (const std::string& dir : dirs) {
        auto relative = util::to_relative_fs_path(dir);
        if (!relative) {
            return util::fail(relative.error());
        }
        dir_paths.push_back(std::move(*relative));
    }

    const auto checks = config::check_configs(dir_paths, work_dir);
    // Finding nothing is a warning, and the command still succeeds.
    if (checks.empty()) {
        parent.add_line("Could not find any configuration files").set_state(report::LineState::WARN);
        return {};
    }
    std::size_t invalid = 0;
    for (const config::ConfigCheck& found : checks) {
        const report::Line line = parent.add_line(util::quote_path(found.config_path.string()));
        if (found.problems.empty()) {
            line.set_state(report::LineState::COMPLETED);
        } else {
            ++invalid;
            std::string output;
            // Each problem takes a line of its own in the output shown under the file's line.
            for (const util::Error& problem : found.problems) {
                output += problem.to_string();
                output += '\n';
            }
            line.append_output(output);
            line.set_state(report::LineState::FAILED);
        }
        // Ignored files get warnings only and do not count towards `invalid`.
        for (const fs::path& ignored : found.ignored) {
            parent
                .add_line(fmt::format("Ignoring {}: {} comes first", util::quote_path(ignored.string()),
                                      util::quote_path(found.config_path.string())))
                .set_state(report::LineState::WARN);
        }
    }
    const std::size_t count = checks.size();
    const std::string files_text = fmt::format("{} configuration file{}", count, count == 1 ? "" : "s");
    if (invalid == 0) {
        parent.add_line(fmt::format("Checked {}: all valid", files_text)).set_state(report::LineState::COMPLETED);
        return {};
    }
    parent.add_line(fmt::format("Checked {}: {} with errors", files_text, invalid))
        .set_state(report::LineState::FAILED);
    // Every line has been added by now, so the error carries no further text to show.
    return util::fail(workflow_error(WorkflowError::InvalidConfig));
}

}  // namespace workflow
