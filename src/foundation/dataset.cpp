#include "foundation/dataset.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/flow_file.h"

namespace {

// Sorted names of `folder` that do not begin with '.' and pass `keep`; a folder that cannot be
// opened ends the process. std::string compares through char_traits<char>, which orders bytes as
// unsigned characters with a prefix first.
template <typename Keep>
std::vector<std::string> ListNames(const std::string& folder, Keep keep) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    std::fprintf(stderr, "Unable to open directory: %s\n", folder.c_str());
    std::exit(1);
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (keep(name)) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> ListFilesWithExtension(std::string folder, const std::string& extension) {
  return ListNames(folder, [&extension](const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot, std::string::npos, extension) == 0;
  });
}

bool HasPrefixAndSuffix(const std::string& name, const std::string& prefix,
                        const std::string& suffix) {
  return name.size() > prefix.size() + suffix.size() &&
         name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> ListFramesLeavingOutOutputs(
    const std::string& folder, const std::string& extension,
    const std::function<bool(const std::string& name)>& is_output) {
  std::vector<std::string> frames;
  for (const std::string& name : ListFilesWithExtension(folder, extension)) {
    if (is_output(name)) {
      std::fprintf(stderr, "Leaving out %s/%s: named like an output, not taken as a frame\n",
                   folder.c_str(), name.c_str());
    } else {
      frames.push_back(name);
    }
  }
  return frames;
}

std::vector<std::string> ListSubfolders(std::string folder) {
  // The entry kind decides, not the name: a README beside the sequences is no sequence, and a
  // folder named "s0.v2" is one. Links are followed, as opening the folder would follow them.
  std::vector<std::string> folders;
  for (const std::string& name : ListNames(folder, [](const std::string&) { return true; })) {
    const std::string path = folder + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      std::fprintf(stderr, "Leaving out %s: cannot be examined (%s), not taken as a sequence\n",
                   path.c_str(), std::strerror(errno));
    } else if (!S_ISDIR(info.st_mode)) {
      std::fprintf(stderr, "Leaving out %s: not a folder, not taken as a sequence\n", path.c_str());
    } else {
      folders.push_back(name);
    }
  }
  return folders;
}

std::vector<ImageB> LoadImagesOfFolder(std::string folder, const std::string& extension) {
  std::vector<ImageB> images;
  for (const std::string& name : ListFilesWithExtension(folder, extension)) {
    images.emplace_back(folder + "/" + name, kColor);
  }
  return images;
}

void LoadFlowsOfFolder(std::string folder, std::vector<ImageF>& us, std::vector<ImageF>& vs) {
  const std::vector<std::string> names = ListFilesWithExtension(folder, ".flo");
  us.resize(names.size());
  vs.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ReadFlowFileUV(us[i], vs[i], folder + "/" + names[i]);
  }
}

void MakeImageList(std::vector<ImageB>& list, int n, int width, int height, int channels) {
  list.clear();
  for (int i = 0; i < n; ++i) list.emplace_back(width, height, channels);
}
