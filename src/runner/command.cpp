/*
 * Runs one configured command over a pattern's files. It resolves the program, works out how many
 * paths fit on one command line once the environment, program and fixed arguments are paid for,
 * and starts one process per chunk, one after another. Progress goes to a report line, with a
 * sub-line per chunk when there are several. The command's result is the greatest chunk state in
 * LineState's order.
 */
#include "runner/command.hpp"

#include "runner/chunking.hpp"

#include <fmt/format.h>

#include <algorithm>

extern char** environ;

namespace runner {

using report::LineState;

// Copies each NAME=value string out of environ up to its null terminator; a null environ gives an
// empty list.
std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

// Drops every existing PATH entry, duplicates included, and appends one built from `search_path`,
// so the child sees exactly one PATH.
std::vector<std::string> child_environment(const std::vector<std::string>& environment,
                                           const std::optional<std::string>& search_path) {
    if (!search_path) {
        return environment;
    }
    std::vector<std::string> result;
    result.reserve(environment.size() + 1);
    for (const std::string& entry : environment) {
        if (!entry.starts_with("PATH=")) {
            result.push_back(entry);
        }
    }
    result.push_back("PATH=" + *search_path);
    return result;
}

std::string file_count_detail(std::size_t count) {
    // 1 gives "1 file"; 0 and 3 give "0 files" and "3 files".
    return fmt::format("{} file{}", count, count == 1 ? "" : "s");
}

LineState run_command(const config::TaskCommand& command, const report::Line& line, const CommandContext& context) {
    line.set_state(LineState::STARTED);
    const std::string program = context.launcher.resolve(command.program, context.working_dir, context.search_path);

    ChunkRequest request;
    request.working_dir = context.working_dir;
    request.environment = child_environment(context.environment, context.search_path);

    // The environment's size counts against the same limit as argv, so its cost goes in. A nonzero
    // max_arg_length is used as given instead of the detected limit.
    const std::uint64_t limit = command_line_limit(context.max_arg_length, environment_cost(request.environment));
    const std::uint64_t budget = file_budget(limit, program, command.args);
    // A command that takes no filenames splits an empty list, which gives one empty chunk, so it
    // still runs exactly once.
    static const std::vector<std::filesystem::path> no_files;
    const auto chunks = split_into_chunks(command.pass_filenames ? context.files : no_files, budget);

    std::vector<report::Line> chunk_lines;
    // A single chunk uses the command's own line instead of nesting a "chunk 1/1" line under it.
    if (chunks.size() == 1) {
        chunk_lines.push_back(line);
    } else {
        // Every chunk's line exists before the first one runs, so the display shows the whole job.
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            report::Line chunk_line = line.add_line(fmt::format("chunk {}/{}", i + 1, chunks.size()));
            chunk_line.set_detail(file_count_detail(chunks[i].size()));
            chunk_lines.push_back(std::move(chunk_line));
        }
    }

    LineState state = LineState::COMPLETED;
    // The stop source is shared across the run, so a stop from elsewhere, or from a failure below,
    // cancels the chunks not yet started here.
    const std::stop_token token = context.run_token.get_token();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Checked before each chunk; every chunk not yet run is marked CANCELLED so that none is
        // left looking pending.
        if (token.stop_requested()) {
            for (std::size_t j = i; j < chunks.size(); ++j) {
                chunk_lines[j].set_state(LineState::CANCELLED);
            }
            state = std::max(state, LineState::CANCELLED);
            break;
        }
        chunk_lines[i].set_state(LineState::STARTED);

        // argv is rebuilt for each chunk as program, fixed arguments, then this chunk's paths; the
        // working directory and environment stay the same for every chunk.
        request.argv.clear();
        request.argv.reserve(1 + command.args.size() + chunks[i].size());
        request.argv.push_back(program);
        request.argv.insert(request.argv.end(), command.args.begin(), command.args.end());
        for (const std::filesystem::path& file : chunks[i]) {
            request.argv.push_back(file.native());
        }
        const ChunkOutcome outcome = context.launcher.run_chunk(request, token);

        // Output first: the display prints a line's output when the line becomes final.
        chunk_lines[i].append_output(outcome.output);
        chunk_lines[i].set_state(outcome.state);
        state = std::max(state, outcome.state);
        // Requesting the stop makes this loop and the run's other commands see the failure; with
        // continue_on_error the remaining chunks still run.
        if (state == LineState::FAILED && !context.continue_on_error) {
            context.run_token.request_stop();
        }
    }
    if (chunks.size() > 1) {
        line.set_state(state);
    }
    // With one chunk the command's line was the chunk's line and already shows `state`.
    return state;
}

}  // namespace runner
