#include "git/convert.hpp"

#include "git/error.hpp"
#include "git/owners.hpp"

#include <fmt/format.h>

namespace git {

util::Result<std::string> blob_to_worktree(git_repository* repo, const git_oid& blob, std::string_view path) {
    git_blob* raw = nullptr;
    if (const int rc = git_blob_lookup(&raw, repo, &blob); rc < 0) {
        return util::fail(call_failed(fmt::format("failed to read blob {}", git_oid_tostr_s(&blob)), rc));
    }
    Blob owner(raw);
    git_blob_filter_options options = GIT_BLOB_FILTER_OPTIONS_INIT;
    // The default options skip binary blobs and return an empty buffer for them, which written
    // out would truncate the file; with no flags binary content passes through like git's.
    options.flags = 0;
    const std::string c_path(path);
    Buf out;
    if (const int rc = git_blob_filter(out.get(), raw, c_path.c_str(), &options); rc < 0) {
        return util::fail(call_failed(fmt::format("failed to convert {} to working-tree form", c_path), rc));
    }
    return std::string(out.view());
}

util::Result<std::string> content_to_worktree(git_repository* repo, std::string_view path, std::string_view content) {
    const std::string c_path(path);
    git_filter_list* raw = nullptr;
    if (const int rc =
            git_filter_list_load(&raw, repo, nullptr, c_path.c_str(), GIT_FILTER_TO_WORKTREE, GIT_FILTER_DEFAULT);
        rc < 0) {
        return util::fail(call_failed(fmt::format("failed to load the filters of {}", c_path), rc));
    }
    FilterList filters(raw);
    if (!filters) {
        return std::string(content);  // no conversion applies
    }
    Buf out;
    if (const int rc = git_filter_list_apply_to_buffer(out.get(), filters.get(), content.data(), content.size());
        rc < 0) {
        return util::fail(call_failed(fmt::format("failed to convert {} to working-tree form", c_path), rc));
    }
    return std::string(out.view());
}

util::Result<bool> has_conversion(git_repository* repo, std::string_view path) {
    const std::string c_path(path);
    for (const git_filter_mode_t mode : {GIT_FILTER_TO_ODB, GIT_FILTER_TO_WORKTREE}) {
        git_filter_list* raw = nullptr;
        if (const int rc = git_filter_list_load(&raw, repo, nullptr, c_path.c_str(), mode, GIT_FILTER_DEFAULT);
            rc < 0) {
            return util::fail(call_failed(fmt::format("failed to load the filters of {}", c_path), rc));
        }
        const FilterList filters(raw);  // null when no conversion applies
        if (filters) {
            return true;
        }
    }
    return false;
}

}  // namespace git
