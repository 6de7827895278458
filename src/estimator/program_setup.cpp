#include "estimator/program_setup.h"

#include <cstdlib>
#include <string>

#include "foundation/command_line_numbers.h"
#include "foundation/interrupts.h"
#include "foundation/parallel_rows.h"
#include "foundation/staged_writes.h"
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

}  // namespace

void SetUpProgram() {
  KeepCoresForRowLoops();
  IgnoreFileSizeLimitSignal();
  const long long pause = SeamNumber("STRAVELLE_TEST_COMMIT_PAUSE_MS", 1, 60000);
  if (pause > 0) {
    const char* marker = std::getenv("STRAVELLE_TEST_COMMIT_PAUSE_MARKER");
    SetCommitPauseForTests(static_cast<long>(pause), marker != nullptr ? marker : "");
  }
  FailFlowGraphForTests(SeamNumber("STRAVELLE_TEST_FAILING_GRAPH", 1, 2147483647.0));
  HandleInterruptions();
}
