/*
 * Turns a parsed task table into runnable tasks: each entry's commands are checked and split into
 * a program and its arguments, each pattern becomes a glob, and the given paths are sorted into
 * the patterns they match. validate_entry holds the checks shared by build_tasks, which stops at
 * the first problem, and check_table, which collects one problem per entry. relative_to keeps only
 * paths below the configuration's directory and strips that directory, so globs see paths relative
 * to the file.
 */
#include "config/build_tasks.hpp"

#include "config/config_error.hpp"
#include "config/glob.hpp"
#include "config/shell_words.hpp"
#include "util/shown.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace config {

namespace {

// The commands of one entry, or the first problem with the entry.
util::Result<std::vector<TaskCommand>> validate_entry(const TaskTableEntry& entry,
                                                      const std::filesystem::path& config_full_path) {
    const std::string_view pattern = entry.pattern;
    const std::string shown = util::clipped(pattern);
    // An empty pattern, the root "/" and "./" are refused here, before any glob is derived from
    // them.
    if (pattern.empty() || pattern == "/" || pattern == "./") {
        return util::fail(invalid_config_error(config_full_path, entry.position,
                                               fmt::format("pattern \"{}\" matches nothing", shown)));
    }
    if (entry.commands.empty()) {
        return util::fail(invalid_config_error(config_full_path, entry.position,
                                               fmt::format("pattern \"{}\" has no commands", shown)));
    }
    std::vector<TaskCommand> commands;
    commands.reserve(entry.commands.size());
    for (const CommandEntry& command : entry.commands) {
        // Wraps a lower-level cause so the message names the pattern and points at the command's
        // own position rather than the pattern's.
        const auto invalid_command = [&](util::Error cause) {
            return util::fail(invalid_config_error(config_full_path, command.position,
                                                   fmt::format("invalid command in pattern \"{}\"", shown),
                                                   std::move(cause)));
        };
        // An argument is handed to the process as a C string; a NUL would silently cut it short
        // and run something other than what the file says.
        if (command.command.find('\0') != std::string::npos) {
            return invalid_command(util::Error("command line contains a NUL character"));
        }
        auto words = split_shell_words(command.command);
        if (!words) {
            return invalid_command(words.error());
        }
        // Both cases leave no program to run: no words at all (blank or comment-only text, per the
        // tests) and an empty first word such as ''.
        if (words->empty() || words->front().empty()) {
            return util::fail(invalid_config_error(config_full_path, command.position,
                                                   fmt::format("empty command in pattern \"{}\"", shown)));
        }
        TaskCommand task_command;
        task_command.text = command.command;
        task_command.program = std::move(words->front());
        // The first word is the program and the rest become its arguments; the original text is
        // kept for messages.
        task_command.args.assign(std::make_move_iterator(words->begin() + 1), std::make_move_iterator(words->end()));
        task_command.pass_filenames = command.pass_filenames;
        commands.push_back(std::move(task_command));
    }
    return commands;
}

// `path` relative to the configuration's directory `dir` ("" for the root), with "/" between
// components; nullopt when the path does not lie below that directory.
std::optional<std::string_view> relative_to(std::string_view dir, const std::filesystem::path& path) {
    // On POSIX the native form already uses "/" only, so no copy is needed per path.
    static_assert(std::filesystem::path::preferred_separator == '/');
    const std::string_view text = path.native();
    if (dir.empty()) {
        return text;
    }
    // The separator check stops a sibling such as "webx/a.js" from matching dir "web". The size
    // check rejects "web/" and any path no longer than the directory, which would leave nothing
    // relative. "web/a.js" gives "a.js".
    if (text.size() <= dir.size() + 1 || !text.starts_with(dir) || text[dir.size()] != '/') {
        return std::nullopt;
    }
    return text.substr(dir.size() + 1);
}

}  // namespace

std::vector<util::Error> check_table(const TaskTable& table, const std::filesystem::path& config_full_path) {
    std::vector<util::Error> problems;
    if (table.entries.empty()) {
        problems.push_back(invalid_config_error(config_full_path, {}, "no patterns configured"));
        return problems;
    }
    for (const TaskTableEntry& entry : table.entries) {
        if (auto validated = validate_entry(entry, config_full_path); !validated) {
            problems.push_back(std::move(validated.error()));
            // An entry that fails validation is not also compiled, so each entry adds at most one
            // problem.
            continue;
        }
        // Each glob is compiled alone, so a failure is tied to its own entry.
        auto set = GlobSet::compile({glob_for_pattern(entry.pattern)});
        if (!set) {
            problems.push_back(
                invalid_glob_error(entry.pattern, config_full_path, entry.position, std::move(set.error().error)));
        }
    }
    return problems;
}

util::Result<std::vector<MatchedTask>> build_tasks(const TaskTable& table, const std::filesystem::path& config_path,
                                                   const std::filesystem::path& config_full_path,
                                                   const std::vector<std::filesystem::path>& paths,
                                                   const std::filesystem::path& work_dir,
                                                   std::vector<std::string>* unmatched) {
    if (table.entries.empty()) {
        return util::fail(invalid_config_error(config_full_path, {}, "no patterns configured"));
    }
    std::vector<std::vector<TaskCommand>> commands;
    commands.reserve(table.entries.size());
    // All entries are validated before any glob is compiled, so a broken command wins over a
    // broken glob in an earlier entry.
    for (const TaskTableEntry& entry : table.entries) {
        auto validated = validate_entry(entry, config_full_path);
        if (!validated) {
            return util::fail(validated.error());
        }
        commands.push_back(std::move(*validated));
    }

    std::vector<std::string> globs;
    globs.reserve(table.entries.size());
    for (const TaskTableEntry& entry : table.entries) {
        globs.push_back(glob_for_pattern(entry.pattern));
    }
    auto set = GlobSet::compile(globs);
    if (!set) {
        // The error's index points into table.entries because globs was filled in the same order.
        const TaskTableEntry& entry = table.entries[set.error().index];
        return util::fail(
            invalid_glob_error(entry.pattern, config_full_path, entry.position, std::move(set.error().error)));
    }

    const std::filesystem::path config_dir = config_path.parent_path();
    // For a configuration at the root this is empty, and relative_to then takes every path whole.
    const std::string dir = config_dir.generic_string();
    std::vector<std::vector<std::filesystem::path>> files(table.entries.size());
    std::vector<int> matches;
    for (const std::filesystem::path& path : paths) {
        const auto relative = relative_to(dir, path);
        if (!relative) {
            continue;  // not governed by this configuration
        }
        // One path can land in several patterns' file lists, one for each index in matches.
        set->match(*relative, matches);
        if (matches.empty()) {
            continue;
        }
        const std::filesystem::path full = work_dir / path;
        for (const int index : matches) {
            files[static_cast<std::size_t>(index)].push_back(full);
        }
    }

    // Commands run from the configuration's directory; a root configuration has an empty parent
    // path, so work_dir is used as is.
    const std::filesystem::path working_dir = config_dir.empty() ? work_dir : work_dir / config_dir;
    std::vector<MatchedTask> tasks;
    // Tasks come out in table order, and each pattern's files keep the order of paths.
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        if (files[i].empty()) {
            if (unmatched != nullptr) {
                unmatched->push_back(table.entries[i].pattern);
            }
            continue;
        }
        tasks.push_back({table.entries[i].pattern, std::move(commands[i]), std::move(files[i]), working_dir});
    }
    return tasks;
}

}  // namespace config
