// The crash-report handler's main function.
#pragma once

#include <memory>
#include <vector>

#include "crashreport/user_stream_data_source.h"

namespace crashpad {

using UserStreamDataSources = std::vector<std::unique_ptr<UserStreamDataSource>>;

// Parses the handler's options, opens the report database, starts the
// upload and pruning threads and serves crash requests until the client is
// gone or SIGTERM stops the server. Returns the exit code: 0, or 1 for a
// refusal. `user_stream_sources` (may be null) are asked for each report.
int HandlerMain(int argc, char* argv[], const UserStreamDataSources* user_stream_sources);

}  // namespace crashpad
