#include "git/merge_file.hpp"

#include "git/config_value.hpp"
#include "git/error.hpp"
#include "git/owners.hpp"
#include "git/shell_command.hpp"
#include "util/shell_quote.hpp"
#include "util/io.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace git {
namespace {

constexpr int default_marker_size = 7;
constexpr long max_marker_size = 65535;

enum class DriverKind : std::uint8_t { Text, Binary, Union, External };

struct Driver {
    DriverKind kind = DriverKind::Text;
    std::string name;     // External: the name in `merge.<name>.driver`
    std::string command;  // External: that command
};

Driver builtin(DriverKind kind) {
    return Driver{.kind = kind, .name = {}, .command = {}};
}

// git's choice of merge driver for a path. A configured `merge.<name>.driver` wins over the
// built-in drivers of the same name; an unknown name without one falls back to the text merge.
util::Result<Driver> choose_driver(git_repository* repo, const char* merge_attr) {
    std::string name;
    auto snapshot = config_snapshot(repo);
    if (!snapshot) {
        return util::fail(snapshot.error());
    }
    const Config config = std::move(*snapshot);
    switch (git_attr_value(merge_attr)) {
    case GIT_ATTR_VALUE_TRUE:
        return builtin(DriverKind::Text);
    case GIT_ATTR_VALUE_FALSE:
        return builtin(DriverKind::Binary);
    case GIT_ATTR_VALUE_UNSPECIFIED: {
        auto fallback = config_string(config.get(), "merge.default");
        if (!fallback || fallback->empty()) {
            return builtin(DriverKind::Text);
        }
        name = *fallback;
        break;
    }
    case GIT_ATTR_VALUE_STRING:
        name = merge_attr;
        break;
    }
    if (auto command = config_string(config.get(), "merge." + name + ".driver"); command && !command->empty()) {
        return Driver{.kind = DriverKind::External, .name = name, .command = *command};
    }
    if (name == "binary") {
        return builtin(DriverKind::Binary);
    }
    if (name == "union") {
        return builtin(DriverKind::Union);
    }
    return builtin(DriverKind::Text);
}

util::Result<MergeResult> text_merge(const std::string& path, const MergeInput& input, ConflictStyle style,
                                     int marker_size, bool as_union) {
    const auto side = [&](std::string_view content) {
        // The library's initialisers rather than its _INIT macros, whose partial braces clang
        // warns about.
        git_merge_file_input in{};
        git_merge_file_input_init(&in, GIT_MERGE_FILE_INPUT_VERSION);
        in.ptr = content.data();
        in.size = content.size();
        in.path = path.c_str();
        in.mode = GIT_FILEMODE_BLOB;
        return in;
    };
    const git_merge_file_input base = side(input.base);
    const git_merge_file_input ours = side(input.ours);
    const git_merge_file_input theirs = side(input.theirs);

    git_merge_file_options options{};
    git_merge_file_options_init(&options, GIT_MERGE_FILE_OPTIONS_VERSION);
    options.marker_size = static_cast<unsigned short>(marker_size);
    switch (style) {
    case ConflictStyle::Merge:
        options.flags = GIT_MERGE_FILE_STYLE_MERGE;
        break;
    case ConflictStyle::Diff3:
        options.flags = GIT_MERGE_FILE_STYLE_DIFF3;
        break;
    case ConflictStyle::Zdiff3:
        options.flags = GIT_MERGE_FILE_STYLE_ZDIFF3;
        break;
    }
    if (as_union) {
        options.favor = GIT_MERGE_FILE_FAVOR_UNION;
    }

    git_merge_file_result result{};
    // The ancestor comes first in libgit2's argument order.
    if (const int rc = git_merge_file(&result, &base, &ours, &theirs, &options); rc < 0) {
        return util::fail(call_failed(fmt::format("failed to merge {}", path), rc));
    }
    MergeFileResult owner(&result);
    const auto content = [&] { return result.ptr ? std::string(result.ptr, result.len) : std::string(); };
    if (result.automergeable) {
        return MergeResult{.kind = MergeResult::Kind::Clean, .content = content()};
    }
    if (result.ptr == nullptr) {
        // Binary content: libgit2 gives up without a text, git keeps our side.
        return MergeResult{.kind = MergeResult::Kind::Conflict, .content = std::string(input.ours)};
    }
    return MergeResult{.kind = MergeResult::Kind::Conflict, .content = content()};
}

// The three temporary files a merge driver works on, removed whatever happens.
class DriverFiles {
public:
    DriverFiles() = default;
    DriverFiles(const DriverFiles&) = delete;
    DriverFiles& operator=(const DriverFiles&) = delete;
    ~DriverFiles() {
        for (const auto& name : m_names) {
            ::unlink(name.c_str());
        }
    }

    // Creates `.merge_file_XXXXXX` in `dir` holding `content`; returns its name relative to `dir`,
    // or its full path quoted for the shell when `full` is set.
    util::Result<std::string> add(const std::filesystem::path& dir, std::string_view content, bool full) {
        std::string name = (dir / ".merge_file_XXXXXX").string();
        util::UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
        if (!fd) {
            return util::fail(util::system_error(fmt::format("failed to create a temporary file in {}", dir.string()),
                                                 errno));
        }
        m_names.push_back(name);
        if (auto written = shell::write_all(fd.get(), content); !written) {
            return util::fail(written.error());
        }
        return full ? util::shell_quote(name) : std::filesystem::path(name).filename().string();
    }

    const std::string& full_name(std::size_t i) const { return m_names.at(i); }

private:
    std::vector<std::string> m_names;
};

// git's expansion of a merge driver's command line. Unknown %x sequences are kept as written.
std::string expand_driver_command(std::string_view command, const std::array<std::string, 3>& files,
                                  int marker_size, std::string_view path) {
    std::string out;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (command[i] != '%' || i + 1 == command.size()) {
            out += command[i];
            continue;
        }
        switch (command[i + 1]) {
        case '%':
            out += '%';
            break;
        case 'O':
            out += files[0];
            break;
        case 'A':
            out += files[1];
            break;
        case 'B':
            out += files[2];
            break;
        case 'L':
            out += std::to_string(marker_size);
            break;
        case 'P':
            out += util::shell_quote(path);
            break;
        default:
            out += command[i];
            continue;
        }
        ++i;
    }
    return out;
}

util::Result<std::string> read_file(const std::string& name) {
    auto content = util::read_file(name);
    if (!content) {
        return util::fail(fmt::format("failed to read {}", name), content);
    }
    return content;
}

util::Result<MergeResult> external_merge(const std::filesystem::path& work_dir, const std::filesystem::path& temp_dir,
                                         const std::string& path, const MergeInput& input, int marker_size,
                                         const Driver& driver) {
    const auto driver_error = [&](const std::string& why) {
        return util::fail(util::Error(fmt::format("merge driver '{}' failed: {}", driver.name, why)));
    };
    DriverFiles files;
    std::array<std::string, 3> names;
    const std::array<std::string_view, 3> contents{input.base, input.ours, input.theirs};
    for (std::size_t i = 0; i < 3; ++i) {
        auto name = temp_dir.empty() ? files.add(work_dir, contents[i], false) : files.add(temp_dir, contents[i], true);
        if (!name) {
            return driver_error(name.error().to_string());
        }
        names[i] = std::move(*name);
    }
    const std::string command = expand_driver_command(driver.command, names, marker_size, path);

    util::UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) {
        return driver_error(util::system_error("failed to open /dev/null", errno).to_string());
    }
    // The driver's own messages would cut through the progress display; keep them for the error.
    auto output = shell::unlinked_temp_file();
    if (!output) {
        return driver_error(output.error().to_string());
    }
    auto exit = shell::run(command, work_dir, null_input.get(), output->get(), output->get());
    if (!exit) {
        return driver_error(exit.error().to_string());
    }
    // A driver the shell could not start, or one killed by a signal, did not decide anything
    // about the content: that is a failure to report, not a conflict.
    if (exit->signal != 0 || exit->not_runnable()) {
        std::string why = exit->describe();
        if (auto text = shell::read_all(output->get()); text) {
            if (auto line = shell::last_line(*text); !line.empty()) {
                why += ": " + line;
            }
        }
        return driver_error(why);
    }
    // Read by name: a driver may replace the file rather than write into it.
    auto merged = read_file(files.full_name(1));
    if (!merged) {
        return driver_error(merged.error().to_string());
    }
    return MergeResult{.kind = exit->success() ? MergeResult::Kind::Clean : MergeResult::Kind::Conflict,
                       .content = std::move(*merged)};
}

}  // namespace

util::Result<ConflictStyle> read_conflict_style(git_repository* repo) {
    auto snapshot = config_snapshot(repo);
    if (!snapshot) {
        return util::fail(snapshot.error());
    }
    const Config config = std::move(*snapshot);
    Buf value;
    // The last value across all levels and repeated keys, as `git config --get` has it.
    const int rc = git_config_get_string_buf(value.get(), config.get(), "merge.conflictStyle");
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return ConflictStyle::Merge;
    }
    if (rc < 0) {
        return util::fail(call_failed("failed to read merge.conflictStyle", rc));
    }
    const std::string_view style = value.view();
    if (style == "merge") {
        return ConflictStyle::Merge;
    }
    if (style == "diff3") {
        return ConflictStyle::Diff3;
    }
    if (style == "zdiff3") {
        return ConflictStyle::Zdiff3;
    }
    return util::fail(util::Error(fmt::format("unknown conflict style '{}' in merge.conflictStyle", style)));
}

util::Result<MergeResult> merge_file(git_repository* repo, const std::filesystem::path& work_dir,
                                     const MergeInput& input, ConflictStyle style,
                                     const std::filesystem::path& temp_dir) {
    // When a side is unchanged there is nothing to merge, whatever the driver: this is decided
    // before any driver runs, and libgit2's text merge never resolves binary content itself.
    if (input.ours == input.theirs || input.theirs == input.base) {
        return MergeResult{.kind = MergeResult::Kind::Clean, .content = std::string(input.ours)};
    }
    if (input.ours == input.base) {
        return MergeResult{.kind = MergeResult::Kind::Clean, .content = std::string(input.theirs)};
    }

    const std::string path(input.path);
    std::array<const char*, 2> names{"merge", "conflict-marker-size"};
    std::array<const char*, 2> values{};
    if (const int rc = git_attr_get_many(values.data(), repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(),
                                         names.size(), names.data());
        rc < 0) {
        return util::fail(call_failed(fmt::format("failed to read the attributes of {}", path), rc));
    }
    int marker_size = default_marker_size;
    if (git_attr_value(values[1]) == GIT_ATTR_VALUE_STRING) {
        // Read like git's atoi (leading digits count), but bounded: libgit2 keeps the size in
        // an unsigned short, and a wrapped value would change which lines count as markers.
        const long size = std::strtol(values[1], nullptr, 10);
        if (size > 0) {
            marker_size = static_cast<int>(std::min<long>(size, max_marker_size));
        }
    }
    auto driver = choose_driver(repo, values[0]);
    if (!driver) {
        return util::fail(driver.error());
    }
    switch (driver->kind) {
    case DriverKind::Binary:
        return MergeResult{.kind = MergeResult::Kind::Conflict, .content = std::string(input.ours)};
    case DriverKind::Text:
        return text_merge(path, input, style, marker_size, false);
    case DriverKind::Union:
        return text_merge(path, input, style, marker_size, true);
    case DriverKind::External: {
        std::filesystem::path dir = work_dir;
        if (dir.empty()) {
            if (const char* repo_dir = git_repository_workdir(repo)) {
                dir = repo_dir;
            } else {
                return util::fail(util::Error(
                    fmt::format("merge driver '{}' failed: the repository has no working tree", driver->name)));
            }
        }
        return external_merge(dir, temp_dir, path, input, marker_size, *driver);
    }
    }
    return util::fail(util::Error("unknown merge driver"));
}

}  // namespace git
