// stravelle-lab's help: what each harness works on, writes, scores and reads, kept in one table
// that serves both the console help and the harness table of the README (LabHelpMarkdownTable
// renders it; a test holds the README to it).
//
//   stravelle-lab -h | --help           the usage and the list of harnesses, status 0
//   stravelle-lab NAME -h | NAME --help  NAME's arguments and help entry, status 0
// "-h" and "--help" ask for help only as the sole argument (after NAME); anywhere else they are
// ordinary arguments, so that a harness can still be given a file of that name among others.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct LabCommand;

// What a harness walks.
enum class LabInput {
  kFiles,            // the files its arguments name
  kFolder,           // one folder of frames (its `folder` argument)
  kGroundTruthRoot,  // every sequence folder of a ground-truth root
  kDataset,          // an image root and a ground-truth root
};

// LabHelp::position of a harness that works on every sequence in turn.
constexpr int kEverySequence = -1;

struct LabHelp {
  std::string name;  // the harness's function name, as in LabCommands()
  std::string summary;
  LabInput input = LabInput::kFiles;
  // kDataset only: the position (from 0) of the one sequence it works on among the image root's
  // sequence names in byte order, or kEverySequence.
  int position = kEverySequence;
  std::string writes;  // the files it writes (in the sequence folder unless it says otherwise)
  std::string scores;  // where its scores land
  std::string reads;   // the files it reads besides frames and ground truth, and who writes them
  bool stage_lines = false;  // its report has "[AAE][NAME]-<score>" lines
};

// One entry per harness, in the order of LabCommands().
const std::vector<LabHelp>& LabHelpTable();

// The entry of harness `name`, or nullptr.
const LabHelp* FindLabHelp(const std::string& name);

// Sequence folders the image root needs for `help` (0 when it walks no dataset).
int FewestSequences(const LabHelp& help);

// "-h" or "--help".
bool IsHelpRequest(const std::string& arg);

// When argv asks for help (the sole argument: the list, PrintLabList; or the sole one after the
// name of a harness of LabCommands(): that harness's help), prints it on `out` and returns true:
// the lab then ends with status 0. Otherwise prints nothing and returns false (help on an
// unknown name is left to the command line, which refuses the name).
bool HandleLabHelp(int argc, const char* const* argv, std::ostream& out);

// The help of one harness: usage line with its argument names, then its entry, then what its
// arguments take and mean, from their rows of LabCommands().
void PrintLabHelp(const LabHelp& help, const LabCommand& command, std::ostream& out);

// The README's table of harnesses (Markdown), one row per entry.
std::string LabHelpMarkdownTable();
