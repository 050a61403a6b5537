/*
 * Checks the configuration of each given directory without running anything, collecting every
 * problem rather than the first. Each directory is examined once: its configuration file is
 * located, other configuration file names present beside it are recorded as ignored, and the file
 * is read and then checked with check_table.
 */
#include "config/check.hpp"

#include "config/build_tasks.hpp"
#include "config/load.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace config {

std::vector<ConfigCheck> check_configs(const std::vector<std::filesystem::path>& dirs,
                                       const std::filesystem::path& work_dir) {
    std::vector<ConfigCheck> checks;
    // The set drops duplicate directories before any file is looked at.
    const std::set<std::filesystem::path> unique(dirs.begin(), dirs.end());
    for (const std::filesystem::path& dir : unique) {
        auto found = config_file_in(work_dir, dir);
        if (!found) {
            // A name that exists but cannot be examined: a run would stop on it too.
            checks.push_back({dir, {found.error()}, {}});
            continue;
        }
        // A directory without a configuration file produces no entry.
        if (!*found) {
            continue;
        }
        ConfigCheck check{dir / (*found)->name, {}, {}};
        for (const ConfigFileName& other : config_file_names) {
            struct stat info {};
            const std::filesystem::path relative = dir / other.name;
            // lstat does not follow links, so only a regular file itself counts as ignored, not a
            // symbolic link under another name.
            if (other.name != (*found)->name && ::lstat((work_dir / relative).c_str(), &info) == 0 &&
                S_ISREG(info.st_mode)) {
                check.ignored.push_back(relative);
            }
        }
        const std::filesystem::path full_path = work_dir / check.config_path;
        auto table = read_config(work_dir, check.config_path, (*found)->format);
        if (!table) {
            // A file that cannot be read gives that one problem, and its table is not checked.
            check.problems.push_back(table.error());
        } else {
            check.problems = check_table(*table, full_path);
        }
        checks.push_back(std::move(check));
    }
    std::ranges::sort(checks, {}, &ConfigCheck::config_path);
    return checks;
}

}  // namespace config
