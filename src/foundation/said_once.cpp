/*
 * One mutex guards the key set, so First's insert-and-report is atomic across threads.
 */
#include "foundation/said_once.h"

bool SaidOnce::First(const std::string& key) {
  const std::lock_guard<std::mutex> hold(mutex_);
  return keys_.insert(key).second;
}

bool SaidOnce::Seen(const std::string& key) const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return keys_.count(key) != 0;
}
