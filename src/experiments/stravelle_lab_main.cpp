// stravelle-lab: runs one experiment harness by its name (see experiments/lab_commands.h).
#include <iostream>

#include "experiments/lab_commands.h"
#include "foundation/program_io.h"

int main(int argc, char** argv) {
  HandleInterruptions();  // SIGINT and SIGTERM finish a group's commit and remove temporaries
  return RunLab(argc, argv, std::cout, std::cerr);
}
