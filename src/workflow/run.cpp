#include "workflow/run.hpp"

namespace workflow {

util::Result<void> run(const cli::Opts& /*opts*/, const report::Line& /*parent*/) {
    return util::fail(util::Error("running tasks is not available in this build yet"));
}

}  // namespace workflow
