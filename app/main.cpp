// vesk: the Linux program around the VESK library. Each subcommand is a function in Cli.cpp.
#include "Cli.hpp"

int main(int argc, char** argv) { return vesk::app::runCommandLine(argc, argv); }
