/*
 * Hands the command line to run and returns its status.
 */
#include "run.h"

int main(int argc, char** argv) { return ov::host_app::run(argc, argv); }
