// Listing a folder and loading the frames and flows of a dataset folder.
//
// Listing order decides which frames form a pair: names are sorted byte by byte as unsigned
// characters, a prefix first ("frame10.png" before "frame2.png", upper case before lower case).
// Names that begin with '.' (the folder's own entry, its parent, hidden files) are never listed.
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

// True when `name` is `prefix`, then at least one character, then `suffix`.
bool HasPrefixAndSuffix(const std::string& name, const std::string& prefix,
                        const std::string& suffix);

// The frames of a folder: ListFilesWithExtension less the names `is_output` takes for a file the
// program itself writes, each of those reported on standard error as "Leaving out
// <folder>/<name>: named like an output, not taken as a frame", so that outputs written into the
// frame folder are not taken for frames by the next run.
std::vector<std::string> ListFramesLeavingOutOutputs(
    const std::string& folder, const std::string& extension,
    const std::function<bool(const std::string& name)>& is_output);

// The dataset's sequences: the names of the folder's entries that are folders (links followed),
// dotted names such as "s0.v2" included. Every other entry is left out with one line on standard
// error, "Leaving out <folder>/<name>: not a folder, not taken as a sequence" (or "cannot be
// examined (<reason>)" when its kind cannot be read, e.g. a dangling link), in byte order.
std::vector<std::string> ListSubfolders(std::string folder);

// For every name of ListFilesWithExtension(folder, extension), in order, the picture of
// folder + "/" + name loaded as 8-bit three-channel colour. A file that cannot be read leaves an
// empty handle in its place.
std::vector<ImageB> LoadImagesOfFolder(std::string folder, const std::string& extension);

// Resizes `us` and `vs` to the number of ".flo" names of the folder (new entries empty) and
// reads entry i of both from folder + "/" + name i with ReadFlowFileUV. A file that cannot be
// read leaves its entries as the reader left them, and the reader's message on standard error.
void LoadFlowsOfFolder(std::string folder, std::vector<ImageF>& us, std::vector<ImageF>& vs);

// Empties `list` and refills it with `n` separate zeroed 8-bit pictures of the given size and
// channel count.
void MakeImageList(std::vector<ImageB>& list, int n, int width, int height, int channels);
