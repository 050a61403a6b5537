#pragma once

#include "report/display.hpp"
#include "util/result.hpp"

namespace workflow {

// `frondelle check`: finds every configuration file a run could read in the working tree (in the
// directories of its tracked files and its untracked files that are not ignored), reads and
// validates each one as a run would and compiles its patterns, and shows one line per file under
// `parent` with every problem as the line's output. Fails with WorkflowError::InvalidConfig,
// already shown, when any file is wrong.
util::Result<void> check(const report::Line& parent);

}  // namespace workflow
