#include "estimator/program_setup.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/command_line_numbers.h"
#include "foundation/interrupts.h"
#include "foundation/memory_budget.h"
#include "foundation/parallel_rows.h"
#include "foundation/staged_writes.h"
#include "foundation/standard_streams.h"
#include "kits/maxflow_graph/flow_graph.h"

namespace {

// The integer the variable `name` holds within [min, max], or 0 when it is unset or holds none.
long long SeamNumber(const char* name, double min, double max) {
  const char* text = std::getenv(name);
  double value = 0.0;
  std::string ignored;
  if (text == nullptr ||
      !ParseNumberArgument(text, {name, NumberKind::kInteger, min, max}, &value, &ignored)) {
    return 0;
  }
  return static_cast<long long>(value);
}

// The text the variable `name` holds, or "" when it is unset.
std::string SeamText(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? text : "";
}

}  // namespace

void SetUpProgram() {
  OpenStandardStreams();  // done before any library's start already; here it links that step in
  KeepCoresForRowLoops();
  IgnoreFileSizeLimitSignal();
  CommitPauseForTests pause;
  pause.milliseconds = static_cast<long>(SeamNumber("STRAVELLE_TEST_COMMIT_PAUSE_MS", 1, 600000));
  if (pause.milliseconds > 0) {
    pause.marker = SeamText("STRAVELLE_TEST_COMMIT_PAUSE_MARKER");
    pause.release = SeamText("STRAVELLE_TEST_COMMIT_PAUSE_RELEASE");
    pause.before_lock = SeamText("STRAVELLE_TEST_COMMIT_PAUSE_AT") == "staged";
    SetCommitPauseForTests(pause);
  }
  FailFlowGraphForTests(SeamNumber("STRAVELLE_TEST_FAILING_GRAPH", 1, 2147483647.0));
  SetPhysicalMemoryForTests(
      static_cast<std::uint64_t>(SeamNumber("STRAVELLE_TEST_PHYSICAL_MEMORY_KB", 1, 2147483647.0)) *
      1024);
  HandleInterruptions();
}
