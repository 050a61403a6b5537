/*
 * Keeps one process-wide handler pointer and calls it with each checkpoint's name; with none
 * installed, a checkpoint does nothing.
 */
#include "util/checkpoint.hpp"

namespace util {
namespace {

CheckpointHandler installed = nullptr;

}  // namespace

void set_checkpoint_handler(CheckpointHandler handler) {
    installed = handler;
}

void checkpoint(std::string_view name) {
    if (installed != nullptr) {
        installed(name);
    }
}

}  // namespace util
