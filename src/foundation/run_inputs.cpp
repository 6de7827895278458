/*
 * Keeps every registered input set in one mutex-guarded list, and FindRunInput scans the sets in
 * registration order.
 */
#include "foundation/run_inputs.h"

#include <mutex>
#include <vector>

namespace {

std::mutex g_inputs_mutex;
std::vector<InputFiles> g_run_inputs;

}  // namespace

void RegisterRunInputs(const InputFiles& inputs) {
  const std::lock_guard<std::mutex> hold(g_inputs_mutex);
  g_run_inputs.push_back(inputs);
}

std::string FindRunInput(const std::string& path) {
  const std::lock_guard<std::mutex> hold(g_inputs_mutex);
  for (const InputFiles& inputs : g_run_inputs) {
    std::string input = inputs.FindStanding(path);
    // The first set that gives a non-empty answer wins; if none does, the result is an empty
    // string.
    if (!input.empty()) return input;
  }
  return std::string();
}
