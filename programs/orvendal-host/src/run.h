#pragma once

namespace ov::host_app {

// The whole program: command line, logging, the shell and its loop.
int run(int argc, char** argv);

}  // namespace ov::host_app
