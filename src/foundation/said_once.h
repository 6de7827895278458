// What a program says once per run for each key (a folder, a file's name), whichever thread says
// it: "Waiting for another run writing into <folder> ..." once per folder, say.
#pragma once

#include <mutex>
#include <set>
#include <string>

class SaidOnce {
 public:
  // True the first time `key` comes (its line is then to be said), false every time after.
  bool First(const std::string& key);
  // True once `key` has come.
  bool Seen(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};
