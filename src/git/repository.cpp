#include "git/repository.hpp"

#include "git/error.hpp"

#include <git2/sys/repository.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace git {
const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

util::Result<std::optional<Repository>> discover(const std::filesystem::path& start) {
    git_repository* raw = nullptr;
    int rc = 0;
    std::error_code ec;
    if (const char* git_dir = env_value("GIT_DIR")) {
        const auto dir = std::filesystem::absolute(git_dir, ec);
        rc = git_repository_open_ext(&raw, (ec ? std::filesystem::path(git_dir) : dir).c_str(),
                                     GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    } else {
        rc = git_repository_open_ext(&raw, start.c_str(), 0, env_value("GIT_CEILING_DIRECTORIES"));
    }
    if (rc < 0) {
        const git_error* error = git_error_last();
        // A repository owned by someone else also reports GIT_ENOTFOUND, but from the
        // configuration code; only the repository search's own "not found" means "none here".
        if (rc == GIT_ENOTFOUND && error != nullptr && error->klass == GIT_ERROR_REPOSITORY) {
            return std::optional<Repository>();
        }
        return util::fail(last_error(rc));
    }
    Repository repo(raw);

    if (const char* work_tree = env_value("GIT_WORK_TREE")) {
        const auto dir = std::filesystem::absolute(work_tree, ec);
        if (git_repository_set_workdir(repo.get(), (ec ? std::filesystem::path(work_tree) : dir).c_str(), 0) < 0) {
            return util::fail(last_error());
        }
    }
    if (env_value("GIT_INDEX_FILE") != nullptr) {
        // The index is read by our own reader from the file index_path() names. The library
        // only needs an index for attributes (lend_attributes gives it one); until then it gets
        // an empty one of its own, so that it never reads the repository's default index in
        // place of the one named, and never parses a file it cannot read (a split or sparse one).
        git_index* raw_index = nullptr;
        if (git_index_new(&raw_index) < 0) {
            return util::fail(last_error());
        }
        Index index(raw_index);
        git_repository_set_index(repo.get(), index.get());
    }
    return std::optional<Repository>(std::move(repo));
}

util::Result<Repository> open_from_current_dir() {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
        return util::fail(util::system_error("failed to read the current directory", ec.value()));
    }
    auto discovered = discover(cwd);
    if (!discovered) {
        return util::fail(discovered.error());
    }
    if (!discovered->has_value()) {
        return util::fail(util::Error(fmt::format("could not find repository at '{}'", cwd.string())));
    }
    Repository repo = std::move(**discovered);
    if (git_repository_is_bare(repo.get())) {
        return util::fail(util::Error("bare repository"));
    }
    return repo;
}

util::Result<Index> current_index(git_repository* repo) {
    git_index* raw = nullptr;
    if (const int rc = git_repository_index(&raw, repo); rc < 0) {
        return util::fail(last_error(rc).as(CurrentIndexError::Open));
    }
    Index index(raw);
    // Without force the file is parsed again only when its stat data changed since the last read.
    if (const int rc = git_index_read(index.get(), 0); rc < 0) {
        return util::fail(last_error(rc).as(CurrentIndexError::Read));
    }
    return index;
}

util::Result<std::filesystem::path> index_path(git_repository* repo) {
    // Not through the library's index object: opening that parses the file, which the library
    // cannot do for a split or sparse index.
    if (const char* index_file = env_value("GIT_INDEX_FILE")) {
        // Relative to the current directory, as git means it (and as discover opened it).
        std::error_code ec;
        auto file = std::filesystem::absolute(index_file, ec);
        return ec ? std::filesystem::path(index_file) : file;
    }
    const char* git_dir = git_repository_path(repo);
    if (git_dir == nullptr) {
        return util::fail(util::Error("the repository has no index file"));
    }
    return std::filesystem::path(git_dir) / "index";
}

std::filesystem::path work_dir(git_repository* repo) {
    const char* dir = git_repository_workdir(repo);
    if (dir == nullptr) {
        return {};
    }
    std::string text(dir);
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

}  // namespace git
