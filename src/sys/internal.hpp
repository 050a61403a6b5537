#pragma once

// What the files of src/sys/ share among themselves: the pieces that one kernel family provides
// and the others replace. Not for use outside src/sys/.

#include "sys/features.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sys::detail {

// Closes every descriptor from `lowest` on with one call of the kernel's (close_range,
// closefrom). Returns 0, or an error number: ENOSYS where the kernel has no such call. Runs in a
// child that shares its parent's memory: system calls only.
int kernel_close_from(int lowest) noexcept;
// Whether kernel_close_from works here, found out once (a kernel may lack the call, or a
// container's seccomp profile refuse it).
bool kernel_closes_from();

// The file this program was started from, as the kernel knows it; nullopt with `error` set
// where it cannot say (ENOSYS where there is no way to ask).
std::optional<std::string> kernel_executable_path(int& error);

// The descriptor numbers open in this process, in no particular order; false if they cannot be
// listed.
bool list_open_descriptors(std::vector<int>& out);

// The non-reaping look at a child: true once `pid` has exited (or cannot be waited for at all).
bool child_exited(pid_t pid) noexcept;

// Undoes what whoever started us may have done to SIGCHLD and would hide our children's exits:
// ignored, the kernel reaps them itself and there is nothing left to wait for; blocked on this
// thread, the wait sets that listen for it never hear of an exit. Called by every wait set.
void take_back_child_signal() noexcept;

// Moves the tag of every process in `watched` that has exited to `ready`, and forgets it: the
// sweep that follows a SIGCHLD in the wait sets that watch processes without a descriptor.
void sweep_exited(std::unordered_map<pid_t, std::uint64_t>& watched, std::vector<std::uint64_t>& ready);

// A pipe whose byte arrives when a child of ours changes state: SIGCHLD, written down by a
// handler installed while at least one such pipe exists. For the wait sets that cannot watch a
// process by a descriptor of its own.
class ChildSignalPipe {
public:
    // Installs the handler with the first pipe. Returns an error number on failure.
    static int open(ChildSignalPipe& out);
    ChildSignalPipe() = default;
    ChildSignalPipe(const ChildSignalPipe&) = delete;
    ChildSignalPipe& operator=(const ChildSignalPipe&) = delete;
    // Puts back what SIGCHLD did before the first pipe, with the last.
    ~ChildSignalPipe();

    // Readable after a SIGCHLD that has not been drained yet; -1 before open().
    int fd() const { return m_read; }
    // Empties the pipe: what comes after is news.
    void drain() const;

private:
    int m_read = -1;
    int m_index = -1;
};

}  // namespace sys::detail
