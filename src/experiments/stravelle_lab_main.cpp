// stravelle-lab: runs one experiment harness by its name (see experiments/lab_commands.h).
#include <iostream>

#include "estimator/program_setup.h"
#include "experiments/lab_commands.h"

int main(int argc, char** argv) {
  SetUpProgram();
  return RunLab(argc, argv, std::cout, std::cerr);
}
