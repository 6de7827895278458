// Positional command lines, as the main entry and every front-end read them: a table lists a
// program's positions in reading order, and its parser, its usage line and its help lines all
// come from it, so that a position's kind, range, default and meaning are stated once, in its
// row.
#pragma once

#include <string>
#include <vector>

// How a positional argument is read: as given (a folder), as given once the frame listing's rule
// can match it (a frame extension, ExtensionProblem), or strictly as a number of its kind
// (ParseNumberArgument) within its inclusive range.
// kReal: a 32-bit float; kDouble: a number finite as a double, for values read and not used.
enum class ArgumentKind { kText, kExtension, kReal, kDouble, kInteger };

// One position of a program's command line. A program's table lists its positions in reading
// order from position 1, and its parser, its usage line and its help lines all come from it.
struct ArgumentDescription {
  const char* name;
  ArgumentKind kind = ArgumentKind::kText;
  double fallback = 0.0;  // numbers: the value when the position is absent
  double min = 0.0;       // numbers: the range, both ends included unless `min_excluded`
  double max = 0.0;
  const char* help = "";  // what the value means, with its values and default
  bool min_excluded = false;
};
using ArgumentTable = std::vector<ArgumentDescription>;

// A command line read by its table: position p (1 for the first argument) holds its text, or
// for numbers the value read (the default when absent).
class ArgumentValues {
 public:
  bool Has(size_t position) const { return position < texts_.size() && given_[position]; }
  std::string Text(size_t position, const std::string& fallback) const {
    return Has(position) ? texts_[position] : fallback;
  }
  float Real(size_t position) const { return static_cast<float>(numbers_.at(position)); }
  int Int(size_t position) const { return static_cast<int>(numbers_.at(position)); }

 private:
  friend bool ReadArguments(int, const char* const*, const ArgumentTable&, ArgumentValues*,
                            std::string*);
  std::vector<std::string> texts_;
  std::vector<double> numbers_;
  std::vector<bool> given_;
};

// Reads argv[1..] by `table`, each position only when present. Returns false at the first
// number that is not one of its kind or lies outside its range, or extension that no file name
// can have, with *problem naming the argument (one line, no line end); arguments beyond the
// table are not read.
[[nodiscard]] bool ReadArguments(int argc, const char* const* argv, const ArgumentTable& table,
                                 ArgumentValues* values, std::string* problem);

// Where `imgdir` names a file (a frame, as a shell's pattern such as frames/*.png gives it with a
// single frame), the line that says what goes in its place: "<imgdir> is a file: position 1 is
// the folder that holds the frames (frames), and position 2 their extension ('.png')"; ""
// otherwise.
std::string FrameFileInTheFoldersPlace(const std::string& imgdir);

// The usage line's text after the invocation name: a blank and the first name, then a blank and
// every further name in brackets, in reading order (" imgdir [imgtype] [smooth] ...").
std::string UsageArguments(const ArgumentTable& table);

// One entry per position of `table`, for a help text: the name padded to 15 columns and what the
// value means, then, indented as far, the values it takes and its default, e.g.
//   "pass           warping iterations per level\n"
//   "               [Values: an integer, at most 100] [Default: 3]\n"
// The folder has no default; the extension's is .png and the result folder's imgdir.
std::string ArgumentHelpLines(const ArgumentTable& table);

// True when the first argument asks for the usage text ("-h" or "--help").
bool IsHelpRequest(int argc, const char* const* argv);

// Arguments beyond the table are ignored; with any, prints one line on standard error naming
// them: "<program>: ignoring extra arguments: a b".
void NoteExtraArguments(int argc, const char* const* argv, const ArgumentTable& table,
                        const std::string& program);
