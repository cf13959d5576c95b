// The crash-report handler's main function.
#pragma once

#include <memory>
#include <vector>

#include "crashreport/user_stream_data_source.h"

namespace crashpad {

using UserStreamDataSources = std::vector<std::unique_ptr<UserStreamDataSource>>;

// Parses and checks the handler's options, opens the report database,
// starts the upload and pruning threads and serves crash requests until the
// client is gone or, on a named socket, SIGTERM stops the server. A
// client's end waits (bounded) for the upload of a report announced just
// before; SIGTERM aborts the uploads instead, leaving their reports
// pending. A handler of one client takes SIGTERM's default action: it ends
// at once, and its reports stay pending alike. Returns the exit code: 0, or
// 1 for a refusal, made before anything is set up for a command line that
// cannot be served. `user_stream_sources` (may be null) are asked for each
// report.
int HandlerMain(int argc, char* argv[], const UserStreamDataSources* user_stream_sources);

}  // namespace crashpad
