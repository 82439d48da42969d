// The command line of tolmere: export, import and search against the
// service running at TOLMERE_URL (default http://127.0.0.1:8090), with
// TOLMERE_TOKEN as the bearer token when set.
#pragma once

namespace tolmere {

// Runs the command that argv names (argc > 1) and returns the process's
// exit status: 0 on success, 1 when the service refused or could not be
// reached, 2 for a usage error.
int runCommandLine(int argc, char** argv);

}  // namespace tolmere
