// stravelle-lab: runs one experiment harness by its name (see experiments/lab_commands.h).
#include <iostream>

#include "estimator/program_setup.h"
#include "experiments/lab_commands.h"
#include "experiments/lab_help.h"

int main(int argc, char** argv) {
  SetUpProgram();
  if (HandleLabHelp(argc, argv, std::cout)) return 0;
  return RunLab(argc, argv, std::cout, std::cerr);
}
