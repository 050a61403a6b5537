#include "workflow/capture.hpp"

#include "git/error.hpp"
#include "git/file_mode.hpp"
#include "git/owners.hpp"
#include "git/stat_data.hpp"
#include "util/io.hpp"
#include "workflow/workflow_error.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace workflow {
namespace {

// Files up to this size are captured by reading them whole.
constexpr off_t max_plain_capture = off_t{16} << 20;

util::Result<git_oid> submodule_head(const std::filesystem::path& dir, const util::RepoPath& path) {
    git_repository* raw = nullptr;
    if (const int rc = git_repository_open_ext(&raw, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0) {
        return util::fail(workflow_path_error(WorkflowError::Capture, path,
                                              util::Error("a directory that is not a repository")));
    }
    git::Repository sub(raw);
    git_oid id{};
    if (const int rc = git_reference_name_to_id(&id, sub.get(), "HEAD"); rc < 0) {
        return util::fail(workflow_path_error(WorkflowError::Capture, path, git::last_error(rc)));
    }
    return id;
}

}  // namespace

util::Result<git::Entry> capture(git_repository* repo, const std::filesystem::path& work_dir,
                                    const util::RepoPath& path, const git::StatOptions& options,
                                    std::uint32_t index_mode, const git::Conversions& conversions) {
    auto fs_path = util::to_fs_path(work_dir, path);
    if (!fs_path) {
        return util::fail(workflow_error(WorkflowError::NonOsPath, std::nullopt, path));
    }
    struct stat st{};
    if (::lstat(fs_path->c_str(), &st) != 0) {
        return util::fail(workflow_path_error(WorkflowError::FileRead, path, util::errno_error(errno)));
    }
    git::Entry entry;
    entry.path = path;
    if (S_ISDIR(st.st_mode)) {
        auto head = submodule_head(*fs_path, path);
        if (!head) {
            return util::fail(head.error());
        }
        entry.id = *head;
        entry.mode = GIT_FILEMODE_COMMIT;
        return entry;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return util::fail(workflow_path_error(WorkflowError::Capture, path,
                                              util::Error("not a regular file or symbolic link")));
    }
    // A plain file standing for a link (no core.symlinks) is backed up as the file it is, so that
    // putting it back writes a file again and never a link.
    entry.mode = git::mode_from_stat(st, git::is_link(index_mode) ? 0 : index_mode, options);
    // Most files need no conversion at all: their bytes are the blob, read and stored directly
    // instead of through the library's filter machinery. Large files still go through the
    // library, which streams them instead of holding them whole.
    if (S_ISREG(st.st_mode) && st.st_size <= max_plain_capture) {
        git_filter_list* raw_filters = nullptr;
        if (const int rc = conversions.none() ? 0
                                              : git_filter_list_load(&raw_filters, repo, nullptr, path.c_str(),
                                                                     GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT);
            rc < 0) {
            return util::fail(workflow_path_error(WorkflowError::Capture, path, git::last_error(rc)));
        }
        const git::FilterList filters(raw_filters);  // none when no conversion applies
        if (!filters) {
            auto bytes = util::read_file(*fs_path);
            if (!bytes) {
                return util::fail(workflow_path_error(WorkflowError::FileRead, path, bytes.error()));
            }
            if (const int rc = git_blob_create_from_buffer(&entry.id, repo, bytes->data(), bytes->size()); rc < 0) {
                return util::fail(workflow_path_error(WorkflowError::Capture, path, git::last_error(rc)));
            }
            return entry;
        }
    }
    // The library converts the file as `git add` would and runs the clean filters; a symbolic
    // link is stored as its target.
    if (const int rc = git_blob_create_from_workdir(&entry.id, repo, path.c_str()); rc < 0) {
        const git_error* error = git_error_last();
        const bool os_error = error != nullptr && error->klass == GIT_ERROR_OS;
        return util::fail(
            workflow_path_error(os_error ? WorkflowError::FileRead : WorkflowError::Capture, path, git::last_error(rc)));
    }
    return entry;
}

}  // namespace workflow
