// `kavril serve ARGS...`: each build's entry (serve_native.cpp, serve_sim.cpp, and
// serve_none.cpp for the builds without a server). argv holds ARGS only.
#pragma once

namespace serve {

class PortLinks;

int Run(int argc, char** argv);

// The server over a build's ports: parses ARGS, serves until SIGINT or SIGTERM. Exit status.
int Serve(int argc, char** argv, PortLinks& links);

}  // namespace serve
