/*
 * Builds a flat, indented outline of what a run of a task plan would do, without starting
 * anything. outline_plan gathers each configuration's matched tasks and unmatched patterns under
 * its path in a sorted map. For each task it works out which earlier patterns it waits for and
 * looks up the search path once per working directory. outline_command then resolves each
 * command's program and splits the files into chunks with the same command-line budget a run uses.
 * Depth 0 is a configuration, 1 a pattern, 2 a command, 3 a file or chunk header, and 4 a file
 * inside a chunk.
 */
#include "runner/plan_outline.hpp"

#include "runner/chunking.hpp"
#include "runner/program_lookup.hpp"
#include "util/shown.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

namespace runner {

namespace {

namespace fs = std::filesystem;

// Zero takes the plural form: count_of(0, "file", "files") gives "0 files", and count_of(1, ...)
// gives "1 file".
std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
}

// What the children's environment costs on a command line: ours with PATH replaced by the
// search path when there is one.
std::uint64_t child_environment_cost(const std::vector<std::string>& environment,
                                     const std::optional<std::string>& search_path) {
    std::uint64_t cost = 0;
    for (const std::string& entry : environment) {
        // With a search path, every existing PATH= entry is skipped, so a duplicated PATH is not
        // counted next to its single replacement.
        if (!search_path || !entry.starts_with("PATH=")) {
            cost += argument_cost(entry);
        }
    }
    if (search_path) {
        cost += argument_cost("PATH=" + *search_path);
    }
    return cost;
}

// Below the working tree relative to its root, elsewhere in full; quoted as git quotes paths, so
// that no name can write to the terminal or pass for more than one line.
std::string shown_path(const fs::path& file, const fs::path& work_dir) {
    const fs::path relative = file.lexically_normal().lexically_relative(work_dir);
    // lexically_relative yields an empty path when the two cannot be related, and a leading ".."
    // when the file lies outside work_dir; both cases show the full path.
    if (relative.empty() || *relative.begin() == "..") {
        return util::quote_path(file.string());
    }
    return util::quote_path(relative.string());
}

void outline_command(const config::TaskCommand& command, const config::MatchedTask& task,
                     const std::optional<std::string>& search_path, const fs::path& work_dir,
                     const OutlineOptions& options, std::vector<OutlineEntry>& out) {
    const std::string program = resolve_program(command.program, task.working_dir, search_path);
    std::string detail;
    // A program containing a slash is not searched for; it is taken relative to the task's working
    // directory unless absolute, and is only checked for being executable.
    if (command.program.find('/') != std::string::npos) {
        const fs::path file = command.program.front() == '/' ? fs::path(command.program)
                                                              : task.working_dir / command.program;
        detail = is_executable_file(file) ? shown_path(file, work_dir) : "not an executable file";
    } else if (program != command.program) {
        detail = shown_path(program, work_dir);
        // Said always here: a dry run is where one checks which program a command will start.
        if (const auto passed = passed_over_tool_dirs(command.program, program,
                                                    command.pass_filenames ? std::span<const fs::path>(task.files)
                                                                           : std::span<const fs::path>(),
                                                    work_dir); !passed.empty()) {
            detail += ", " + describe_passed_over(command.program, passed, work_dir);
        }
    } else {
        detail = describe_not_found(task.working_dir, search_path);
    }
    // Such a command runs once, so it gets no chunks and no file lines.
    if (!command.pass_filenames) {
        out.push_back({2, command.text, detail + "; once without file names"});
        return;
    }
    // The budget for file names is the limit less the children's environment, the program and its
    // arguments, so the chunks match those a run would make.
    const std::uint64_t limit =
        command_line_limit(options.max_arg_length, child_environment_cost(options.environment, search_path));
    const auto chunks = split_into_chunks(task.files, file_budget(limit, program, command.args));
    // A single chunk lists its files directly at depth 3; several chunks each get a "chunk i/n"
    // header at depth 3, with their files at depth 4.
    if (chunks.size() == 1) {
        out.push_back({2, command.text, detail});
        for (const fs::path& file : chunks.front()) {
            out.push_back({3, shown_path(file, work_dir), {}});
        }
        return;
    }
    out.push_back({2, command.text, fmt::format("{}; {} chunks", detail, chunks.size())});
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        out.push_back({3, fmt::format("chunk {}/{}", i + 1, chunks.size()), count_of(chunks[i].size(), "file", "files")});
        for (const fs::path& file : chunks[i]) {
            out.push_back({4, shown_path(file, work_dir), {}});
        }
    }
}

}  // namespace

std::vector<OutlineEntry> outline_plan(const config::TaskPlan& plan,
                                       const std::vector<config::UnmatchedPatterns>& unmatched,
                                       const fs::path& work_dir, const OutlineOptions& options) {
    // Every configuration with something to say, in the plan's order (component by component).
    std::map<fs::path, std::pair<const config::ConfigTasks*, const std::vector<std::string>*>> configs;
    // Either pointer of a pair may stay null: a configuration with only unmatched patterns has no
    // tasks, and one whose patterns all matched has no unmatched list.
    for (const config::ConfigTasks& config : plan) {
        configs[config.config_path].first = &config;
    }
    for (const config::UnmatchedPatterns& patterns : unmatched) {
        configs[patterns.config_path].second = &patterns.patterns;
    }

    std::map<std::string, std::optional<std::string>> search_paths;  // by working directory
    std::vector<OutlineEntry> out;
    for (const auto& [config_path, parts] : configs) {
        out.push_back({0, util::quote_path(config_path.string()), {}});
        if (const config::ConfigTasks* config = parts.first) {
            // The task that used each file last, as the scheduler orders patterns sharing files.
            std::unordered_map<std::string, std::size_t> last_user;
            for (std::size_t i = 0; i < config->tasks.size(); ++i) {
                const config::MatchedTask& task = config->tasks[i];
                std::set<std::size_t> waits_for;
                for (const fs::path& file : task.files) {
                    // Each file records the index of the latest task using it. A task waits only
                    // for the previous last user of each shared file, not every earlier one, and
                    // the std::set sorts and deduplicates those indexes. For example, task 0
                    // (*.js) takes a.js; task 1 (*.{js,ts}) finds a.js taken by 0, so it waits for
                    // {0} and shows "after *.js".
                    auto [it, inserted] = last_user.try_emplace(file.native(), i);
                    if (!inserted) {
                        waits_for.insert(it->second);
                        it->second = i;
                    }
                }
                std::string detail = count_of(task.files.size(), "file", "files");
                if (!waits_for.empty()) {
                    std::string after;
                    for (const std::size_t index : waits_for) {
                        after += (after.empty() ? "" : ", ") + config->tasks[index].pattern;
                    }
                    detail += ", after " + after;
                }
                out.push_back({1, task.pattern, detail});
                // The search path depends only on the working directory, so every task in the same
                // directory reuses one lookup.
                auto cached = search_paths.find(task.working_dir.native());
                if (cached == search_paths.end()) {
                    cached = search_paths
                                 .emplace(task.working_dir.native(),
                                          search_path_for(task.working_dir, work_dir, options.path))
                                 .first;
                }
                for (const config::TaskCommand& command : task.commands) {
                    outline_command(command, task, cached->second, work_dir, options, out);
                }
            }
        }
        // Unmatched patterns follow the matched tasks of the same configuration, each on its own
        // depth-1 line.
        if (const std::vector<std::string>* patterns = parts.second) {
            for (const std::string& pattern : *patterns) {
                out.push_back({1, pattern, "matches nothing"});
            }
        }
    }
    return out;
}

}  // namespace runner
