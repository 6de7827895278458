// Listing a folder and loading the frames and flows of a dataset folder.
//
// Listing order decides which frames form a pair: names are sorted byte by byte as unsigned
// characters, a prefix first ("frame10.png" before "frame2.png", upper case before lower case).
// Names that begin with '.' (the folder's own entry, its parent, hidden files) are never listed.
// The frame listings say once on standard error when that order differs from the numeric one.
//
// A folder that cannot be opened (missing, not a folder, no access) is fatal: the listing prints
// "Unable to open directory: <folder>\n" on standard error and ends the process with status 1.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/image.h"

// Names (without the folder) whose text from their last '.' to the end equals `extension`
// exactly: case-sensitive, dot included (".png" matches a.png, not a.PNG, a.png.bak; "png"
// matches nothing).
std::vector<std::string> ListFilesWithExtension(std::string folder, const std::string& extension);

// The rule of ListFilesWithExtension as messages state it.
inline constexpr char kFrameExtensionRule[] =
    "a frame's extension is its name from its last '.' on, compared exactly, dot and case "
    "included";

// Why no file name can have `extension` under that rule, or "" when some name can: the extension
// must be '.' and then characters other than '.' and '/' (".png", not "png", ".left.png" or
// ""). The text starts with the extension quoted and explains the rule ("'png' can never match:
// <the rule>, so it starts with '.'"); one line, no line end.
std::string ExtensionRuleProblem(const std::string& extension);

// ExtensionRuleProblem, and where one form of the extension can match, a suggestion: "; use
// '.png'" for "png" or ".left.png". Where the frames' `folder` (when given; one that cannot be
// read counts as empty) holds files that end in that form in another case and none in the form
// itself, those are suggested instead ("; use '.png'" for "PNG", "'.Png' or '.png'" for two).
std::string ExtensionProblem(const std::string& extension, const std::string& folder = "");

// The extensions of the files in `folder` (names starting with '.' and folders aside), each from
// its name's last '.' on, each once, in byte order; none where the folder cannot be read.
std::vector<std::string> FileExtensionsInFolder(const std::string& folder);

// Why `folder` lists no frame with `extension`, as every program and batch tool says it (one
// line, no line end): "no file in folder <folder> ends in '<extension>' (<the rule>)", followed,
// where files there end in the extension in another case, by "; files there end in '.png', which
// differs only in case" (and ", and in '.jpg', '.ppm'" for its other extensions), and otherwise,
// where files there have other extensions, by "; files there end in '.flo', '.ppm'" (eight at
// most, then "and <n> more").
std::string NoFramesProblem(const std::string& folder, const std::string& extension);

// What a folder whose listing with `extension` holds the one name `name` holds, for the line
// that says there is no pair (no line end): "<folder> holds one frame with the extension .png",
// or, where that entry is no regular file, "<folder> holds no frame with the extension .png,
// only <folder>/<name>, which is a folder" (or what else IsRegularFile says of it).
std::string SingleFrameProblem(const std::string& folder, const std::string& name,
                               const std::string& extension);

// Ends the process as a listing does for a folder that cannot be opened: "Unable to open
// directory: <folder>" on standard error, then `hint` on a line of its own where it is not
// empty, and exit status 1.
[[noreturn]] void ExitUnableToOpenDirectory(const std::string& folder, const std::string& hint);

// The first place where the byte order of `names` (sorted as the listing sorts them) differs
// from their numeric order, in which runs of decimal digits compare as numbers ("yos9.png"
// before "yos10.png"; equal numbers compare by their digits, "01" before "1"). `byte_first` is
// the name the byte order puts there, `numeric_first` the one the numeric order puts there, and
// `padded` shows `numeric_first` with the number that decides the two widened by leading zeros
// to the widest number any name holds at that place ("yos09.png").
struct NameOrderDifference {
  std::string byte_first, numeric_first, padded;
};
// False when the two orders agree.
bool FindNameOrderDifference(const std::vector<std::string>& names,
                             NameOrderDifference* difference);

// Prints one line on standard error when the byte order of the frame names `names` of `folder`
// differs from their numeric order (FindNameOrderDifference): "<folder>: frames are paired in
// byte order of their names, so <a> comes before <b> (numeric order would put <b> first); to pair
// them in numeric order, name frames with zero-padded numbers of one width, e.g. <padded>".
// Nothing when the orders agree.
void NoteFrameNameOrder(const std::string& folder, const std::vector<std::string>& names);

// True when `name` is `prefix`, then at least one character, then `suffix`.
bool HasPrefixAndSuffix(const std::string& name, const std::string& prefix,
                        const std::string& suffix);

// The frames of a folder: ListFilesWithExtension less the names `is_output` takes for a file the
// program itself writes, each of those reported on standard error as "Leaving out
// <folder>/<name>: named like an output, not taken as a frame", so that outputs written into the
// frame folder are not taken for frames by the next run. The frames' order is noted as
// NoteFrameNameOrder does.
std::vector<std::string> ListFramesLeavingOutOutputs(
    const std::string& folder, const std::string& extension,
    const std::function<bool(const std::string& name)>& is_output);

// The dataset's sequences: the names without '.' of the folder's entries that are folders (links
// followed). Every other entry is left out with one line on standard error, in byte order:
// "Leaving out <folder>/<name>: not a folder, not taken as a sequence" (or "cannot be examined
// (<reason>)" when its kind cannot be read, e.g. a dangling link), and for a folder such as
// "s0.v2" "Leaving out <folder>/<name>: its name holds a '.', not taken as a sequence (sequences
// are named without '.')".
std::vector<std::string> ListSubfolders(std::string folder);

// For every name of ListFilesWithExtension(folder, extension), in order, the picture of
// folder + "/" + name loaded as 8-bit three-channel colour. A file that cannot be read leaves an
// empty handle in its place. The frames' order is noted as NoteFrameNameOrder does.
std::vector<ImageB> LoadImagesOfFolder(std::string folder, const std::string& extension);

// The half-size flow HalveGroundTruthFlows writes into every ground-truth folder. It is not one
// of the folder's flows: LoadFlowsOfFolder leaves it out.
inline constexpr char kHalvedGroundTruthName[] = "gtflow_0_2.0.flo";

// Resizes `us` and `vs` to the number of ".flo" names of the folder (new entries empty) and
// reads entry i of both from folder + "/" + name i with ReadFlowFileUV. A file that cannot be
// read leaves its entries as the reader left them, and the reader's message on standard error.
// The name kHalvedGroundTruthName is left out, with the line "Leaving out <folder>/<name>: named
// like an output of HalveGroundTruthFlows, not taken as a flow" on standard error, so that the
// ground truth keeps one flow per pair after that tool has run.
void LoadFlowsOfFolder(std::string folder, std::vector<ImageF>& us, std::vector<ImageF>& vs);

// The ground truth of a sequence: as LoadFlowsOfFolder, and also leaving out the names the
// harnesses give their own flows ('[' first, e.g. "[base]flow_frm0.flo"), which stand in the
// sequence's folder when the ground truth lies beside the frames, each with the line "Leaving out
// <folder>/<name>: named like an output of the lab's harnesses, not taken as ground truth".
// *paths (when given) receives the path of every flow read.
void LoadGroundTruthOfFolder(const std::string& folder, std::vector<ImageF>& us,
                             std::vector<ImageF>& vs, std::vector<std::string>* paths = nullptr);

// Empties `list` and refills it with `n` separate zeroed 8-bit pictures of the given size and
// channel count.
void MakeImageList(std::vector<ImageB>& list, int n, int width, int height, int channels);
