#include "config/load.hpp"

#include "config/build_tasks.hpp"
#include "config/config_error.hpp"
#include "config/json5.hpp"
#include "config/task_table.hpp"
#include "config/utf8.hpp"
#include "config/yaml.hpp"
#include "sys/files.hpp"
#include "util/directory_stack.hpp"
#include "util/io.hpp"
#include "util/unique_fd.hpp"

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

bool is_missing(int error_number) {
    return error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP;
}

// The working tree's root, open to look below it; an empty descriptor when it is not there.
util::Result<util::UniqueFd> open_root(const std::filesystem::path& work_dir) {
    util::UniqueFd root(::open(work_dir.c_str(), sys::directory_lookup_flags() | O_DIRECTORY | O_CLOEXEC));
    if (!root && !is_missing(errno)) {
        return util::fail(read_error(work_dir, util::errno_error(errno)));
    }
    return root;
}

// config_file_in() with the directories looked at so far remembered in `dirs`.
//
// Reached one directory at a time without following links: beyond a link lies what is outside
// the working tree for git, so a directory reached through one has no configuration, and a link
// that loops stops nothing. Each name is asked for by itself, which costs the same in a
// directory of thousands of files as in an empty one, where a listing would read them all.
util::Result<std::optional<ConfigFileName>> config_file_in(const std::filesystem::path& work_dir,
                                                           util::DirectoryStack& dirs,
                                                           const std::filesystem::path& dir) {
    const std::string& relative = dir.native();
    if (const int error = dirs.enter(relative); error != 0) {
        if (is_missing(error)) {
            return std::optional<ConfigFileName>();
        }
        return util::fail(read_error(work_dir / dir, util::errno_error(error)));
    }
    std::string path;
    for (const ConfigFileName& candidate : config_file_names) {
        path.assign(relative);
        if (!path.empty() && path.back() != '/') {
            path.push_back('/');
        }
        path.append(candidate.name);
        struct stat info {};
        if (const int error = dirs.lstat(path, info); error != 0) {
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
    Finder(const Finder&) = delete;
    Finder& operator=(const Finder&) = delete;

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
    util::Result<Answer> probe(const std::filesystem::path& dir) {
        if (!m_root_opened) {
            auto root = open_root(m_work_dir);
            if (!root) {
                return util::fail(root.error());
            }
            m_root = std::move(*root);
            m_root_opened = true;
            m_dirs.emplace(m_root.get());
        }
        if (!m_root) {
            return Answer();
        }
        auto found = config_file_in(m_work_dir, *m_dirs, dir);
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
    bool m_root_opened = false;
    util::UniqueFd m_root;
    std::optional<util::DirectoryStack> m_dirs;  // over m_root, once it is open
};

struct Group {
    ConfigFormat format;
    std::vector<std::filesystem::path> paths;
};

}  // namespace

util::Result<std::optional<ConfigFileName>> config_file_in(const std::filesystem::path& work_dir,
                                                           const std::filesystem::path& dir) {
    auto root = open_root(work_dir);
    if (!root) {
        return util::fail(root.error());
    }
    if (!*root) {
        return std::optional<ConfigFileName>();
    }
    util::DirectoryStack dirs(root->get());
    return config_file_in(work_dir, dirs, dir);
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
