#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace sys {

// True once `pid`, a child of ours, has exited (also when it cannot be waited for at all). Does
// not reap it, so its pid, and the process group id it may lead, stay ours.
bool has_exited(pid_t pid);

// A signal's description ("Segmentation fault"), or "unknown signal".
std::string signal_description(int signo);

// Tells where this program was started from (main's argv[0]), for systems that cannot say which
// file is running; see executable_path().
void remember_program_name(const char* argv0);

// The file this program runs from: asked of the kernel where it can say (/proc/self/exe on
// Linux, _NSGetExecutablePath on macOS, sysctl on the BSDs), else found from the name it was
// started by, as the shell that started it would have found it (a path as given, a bare name on
// PATH). Returns an error number when neither says; ENOENT when no name was remembered.
std::expected<std::filesystem::path, int> executable_path();

}  // namespace sys
