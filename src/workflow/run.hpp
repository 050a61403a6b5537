#pragma once

#include "report/display.hpp"
#include "util/result.hpp"
#include "workflow/run_request.hpp"

namespace workflow {

// Performs one run: selects the files, matches the configuration, protects the working tree in
// the default mode, runs the tasks and applies their results. All lines go under `parent`.
util::Result<void> run(const RunRequest& request, const report::Line& parent);

}  // namespace workflow
