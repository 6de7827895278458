// stravelle-lab: the table from harness names to the harness functions, and the command line
// that runs one of them.
//
//   stravelle-lab NAME ARG...
// runs the harness whose function name is NAME with its arguments in the function's order: texts
// as given, numbers read as the programs read theirs (ParseNumberArgument). Each argument's row
// in the table holds its name, the values it takes and what it means, from which the help
// (lab_help.h) states both. Functions that take frames and flows in memory run through their
// file forms (wrapper_file_forms.h); the estimators a harness runs are bound in the table, not
// given on the command line. With no argument, as with -h or --help (lab_help.h), it prints the
// usage, the harnesses with their argument names and how to ask for one harness's help
// (status 0). An unknown name, a wrong argument count, an argument that is not a
// number where one is needed, or a number outside what its argument admits (its type's range, or
// the narrower range its row of the table gives) prints a message naming the argument and the
// range, and gives status 2.
// Otherwise the status is 0 when the harness did all its work, and 1 when it reports that
// anything was refused, skipped or not written (it has printed why), when a root folder cannot be
// opened (the process ends there), or when it runs out of memory or meets another OpenCV error
// (reported on standard error).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

// How a harness run through the table ended.
enum class LabOutcome {
  kDone,          // the harness did all its work
  kRefused,       // the harness reported a refusal
  kNotConverted,  // an argument could not be converted; the harness did not run
};

struct LabCommand {
  std::string name;                    // the harness's function name
  std::vector<std::string> arg_names;  // in the function's order
  // What each argument takes, for the help: "text", "an integer", "a number, above 1".
  std::vector<std::string> arg_accepts;
  // What each argument means, for the help ("" where its name says enough).
  std::vector<std::string> arg_meanings;
  // Converts the arguments (as many as arg_names) and calls the harness; kNotConverted, with a
  // message on `err`, when an argument cannot be converted.
  std::function<LabOutcome(const std::vector<std::string>& args, std::ostream& err)> run;
};

// Every harness stravelle-lab can run, in listing order.
const std::vector<LabCommand>& LabCommands();

// The usage line, the list of harnesses and the pointer to a harness's own help.
void PrintLabList(std::ostream& out);

// The command line above, less the help requests (HandleLabHelp, lab_help.h, which the program
// asks first); argv[0] is the program name. The list goes to `out`, problems to `err`.
int RunLab(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
