#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// What one argument costs on a command line: its bytes plus 9. On Linux x86-64 this is exact:
// the kernel counts each string with its NUL and an 8-byte pointer in the argument vector.
inline constexpr std::uint64_t per_argument_overhead = 9;

std::uint64_t argument_cost(std::string_view text);

// Consecutive runs of `files` whose costs each fit `budget`, in order. A file whose cost alone
// exceeds the budget still gets a chunk of its own (it is never dropped). An empty `files`
// yields exactly one empty chunk, so a command without file arguments runs once.
std::vector<std::span<const std::filesystem::path>> split_into_chunks(std::span<const std::filesystem::path> files,
                                                                      std::uint64_t budget);

// The cost of an environment given as "NAME=value" strings, counted like arguments.
std::uint64_t environment_cost(std::span<const std::string> environment);

// The command-line limit when the user did not set one: the system's limit for arguments and
// environment together (sysconf(_SC_ARG_MAX)), minus what the child's environment takes, minus
// a margin of 32 KiB. The margin covers the executable name the kernel copies too, and the few
// arguments and variables a wrapper script (such as the shims in node_modules/.bin) adds when it
// starts the real tool with our arguments. Each file path also stays far below the kernel's
// 128 KiB cap on a single argument, so that cap needs no separate rule. Never below 4 KiB.
std::uint64_t detected_command_line_limit(std::uint64_t environment_cost);

// The limit for a command: `max_arg_length` when it is not 0, else the detected one.
std::uint64_t command_line_limit(std::uint64_t max_arg_length, std::uint64_t environment_cost);

// The files' budget once the program and its own arguments are paid for; 0 when they alone
// exceed `limit`.
std::uint64_t file_budget(std::uint64_t limit, std::string_view program, std::span<const std::string> args);

}  // namespace runner
