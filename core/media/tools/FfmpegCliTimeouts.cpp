/*
 * Gives every run the same process-wide time limits, built on first use.
 */
#include "core/media/tools/FfmpegCliTimeouts.h"

namespace qen::detail {

FfmpegCliTimeouts& CliTimeouts() {
    static FfmpegCliTimeouts timeouts;
    return timeouts;
}

}  // namespace qen::detail
