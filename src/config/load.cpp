#include "config/load.hpp"

#include "config/build_tasks.hpp"
#include "config/config_error.hpp"
#include "config/json5.hpp"
#include "config/task_table.hpp"
#include "config/utf8.hpp"
#include "config/yaml.hpp"
#include "sys/files.hpp"
#include "util/io.hpp"
#include "util/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace config {

namespace {

struct FoundConfig {
    std::filesystem::path path;  // work-tree-relative
    ConfigFormat format;
};

// The governing configuration of a directory, or nullopt when none governs it.
using Answer = std::optional<FoundConfig>;

// Which configuration governs which directory, filled as directories are examined, so each
// directory costs one read of its listing per load however many files it holds.
class Finder {
public:
    explicit Finder(const std::filesystem::path& work_dir) : m_work_dir(work_dir) {}

    util::Result<Answer> governing(const std::filesystem::path& dir) {
        std::vector<std::string> visited;
        Answer answer;
        std::filesystem::path current = dir;
        for (;;) {
            std::string key = current.generic_string();
            if (auto cached = m_cache.find(key); cached != m_cache.end()) {
                answer = cached->second;
                break;
            }
            visited.push_back(std::move(key));
            auto found = probe(current);
            if (!found) {
                return util::fail(found.error());
            }
            if (*found) {
                answer = std::move(*found);
                break;
            }
            const std::filesystem::path parent = current.parent_path();
            if (current.empty() || parent == current) {
                break;
            }
            current = parent;
        }
        for (std::string& key : visited) {
            m_cache.emplace(std::move(key), answer);
        }
        return answer;
    }

private:
    util::Result<Answer> probe(const std::filesystem::path& dir) const {
        auto found = config_file_in(m_work_dir, dir);
        if (!found) {
            return util::fail(found.error());
        }
        if (!*found) {
            return Answer();
        }
        return Answer(FoundConfig{dir / (*found)->name, (*found)->format});
    }

    const std::filesystem::path& m_work_dir;
    std::unordered_map<std::string, Answer> m_cache;
};

struct Group {
    ConfigFormat format;
    std::vector<std::filesystem::path> paths;
};

}  // namespace

namespace {

// Which of the configuration file names the open directory `dir_fd` holds, from one read of it;
// nullopt when it cannot be listed (then each name is looked up by itself).
std::optional<std::array<bool, config_file_names.size()>> names_present(int dir_fd) {
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return std::nullopt;
    }
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        ::close(listing);
        return std::nullopt;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
    std::array<bool, config_file_names.size()> present{};
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(stream);
        if (item == nullptr) {
            if (errno != 0) {
                return std::nullopt;
            }
            break;
        }
        // Every name starts so; most entries of a directory are settled by their first byte.
        if (item->d_name[0] != '.') {
            continue;
        }
        const std::string_view name(item->d_name);
        for (std::size_t i = 0; i < config_file_names.size(); ++i) {
            present[i] = present[i] || name == config_file_names[i].name;
        }
    }
    return present;
}

bool is_missing(const util::Error& error) {
    return error.is(std::errc::no_such_file_or_directory) || error.is(std::errc::not_a_directory) ||
           error.is(std::errc::too_many_symbolic_link_levels);
}

}  // namespace

util::Result<std::optional<ConfigFileName>> config_file_in(const std::filesystem::path& work_dir,
                                                           const std::filesystem::path& dir) {
    // Reached one directory at a time without following links: beyond a link lies what is
    // outside the working tree for git, so a directory reached through one has no configuration,
    // and a link that loops stops nothing.
    auto dir_fd = util::open_beneath(work_dir, dir.native(), sys::directory_lookup_flags() | O_DIRECTORY);
    if (!dir_fd) {
        if (is_missing(dir_fd.error())) {
            return std::optional<ConfigFileName>();
        }
        return util::fail(read_error(work_dir / dir, dir_fd.error()));
    }
    // One listing of the directory instead of a look per name: most directories hold none of
    // them, and those then cost a single read.
    const auto present = names_present(dir_fd->get());
    for (std::size_t i = 0; i < config_file_names.size(); ++i) {
        const ConfigFileName& candidate = config_file_names[i];
        if (present && !(*present)[i]) {
            continue;
        }
        const std::string name(candidate.name);
        struct stat info {};
        if (::fstatat(dir_fd->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error == ENOENT) {
                continue;
            }
            // It may well exist (a directory we may not search): skipping it would let a
            // configuration further up govern files it was never meant to.
            return util::fail(read_error(work_dir / dir / candidate.name, util::errno_error(error)));
        }
        if (S_ISLNK(info.st_mode)) {
            // Not followed, as git follows no link to the files it reads from the working tree;
            // nor skipped, for the same reason as above.
            return util::fail(read_error(work_dir / dir / candidate.name,
                                         util::Error("a symbolic link, which is not followed")));
        }
        if (S_ISREG(info.st_mode)) {
            return std::optional<ConfigFileName>(candidate);
        }
    }
    return std::optional<ConfigFileName>();
}

util::Result<TaskTable> read_config(const std::filesystem::path& work_dir, const std::filesystem::path& config_path,
                                    ConfigFormat format) {
    const std::filesystem::path full_path = work_dir / config_path;
    auto fd = util::open_beneath(work_dir, config_path.native(), O_RDONLY);
    if (!fd) {
        return util::fail(read_error(full_path, fd.error()));
    }
    auto text = util::read_all(fd->get());
    if (!text) {
        return util::fail(read_error(full_path, text.error()));
    }
    if (auto valid = utf8::validate(*text); !valid) {
        return util::fail(read_error(full_path, valid.error()));
    }
    const auto wrap = [&](const Problem& problem) {
        return format == ConfigFormat::Yaml ? parse_yaml_error(full_path, problem)
                                            : parse_json_error(full_path, problem);
    };
    auto document = format == ConfigFormat::Yaml ? yaml::parse(*text) : json5::parse(*text);
    if (!document) {
        return util::fail(wrap(document.error()));
    }
    auto table = read_task_table(*document);
    if (!table) {
        return util::fail(wrap(table.error()));
    }
    return std::move(*table);
}

util::Result<TaskPlan> load_task_plan(const std::vector<std::filesystem::path>& paths,
                                      const std::filesystem::path& work_dir,
                                      std::vector<UnmatchedPatterns>* unmatched) {
    // std::filesystem::path orders component by component, which is the plan's order.
    std::map<std::filesystem::path, Group> groups;
    Finder finder(work_dir);
    // Sorted input puts the files of one directory next to each other: remember the last answer.
    std::filesystem::path last_dir;
    Group* last_group = nullptr;
    bool have_last = false;
    for (const std::filesystem::path& path : paths) {
        std::filesystem::path dir = path.parent_path();
        if (!have_last || dir != last_dir) {
            auto answer = finder.governing(dir);
            if (!answer) {
                return util::fail(answer.error());
            }
            last_group = nullptr;
            if (*answer) {
                last_group = &groups.try_emplace((*answer)->path, Group{(*answer)->format, {}}).first->second;
            }
            last_dir = std::move(dir);
            have_last = true;
        }
        if (last_group != nullptr) {
            last_group->paths.push_back(path);
        }
    }

    TaskPlan plan;
    for (const auto& [config_path, group] : groups) {
        const std::filesystem::path full_path = work_dir / config_path;
        auto table = read_config(work_dir, config_path, group.format);
        if (!table) {
            return util::fail(table.error());
        }
        std::vector<std::string> patterns;
        auto tasks = build_tasks(*table, config_path, full_path, group.paths, work_dir,
                                 unmatched != nullptr ? &patterns : nullptr);
        if (!tasks) {
            return util::fail(tasks.error());
        }
        if (!patterns.empty()) {
            unmatched->push_back({config_path, std::move(patterns)});
        }
        if (!tasks->empty()) {
            plan.push_back({config_path, std::move(*tasks)});
        }
    }
    return plan;
}

}  // namespace config
