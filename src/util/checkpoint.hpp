#pragma once

#include <string_view>

namespace util {

// Named moments of a default-mode run ("backed-up", "staged", "file-temp", ...), where a crash
// leaves the repository in a state of its own that recovery must handle. The program itself does
// nothing at a checkpoint; a test build installs a handler that stops the process at a chosen one,
// so that every such state can be reached on purpose instead of by timing.
using CheckpointHandler = void (*)(std::string_view name);

// Installs `handler` for the rest of the process (nullptr: none). Call before any checkpoint.
void set_checkpoint_handler(CheckpointHandler handler);

// Passes `name` to the installed handler, if any.
void checkpoint(std::string_view name);

}  // namespace util
