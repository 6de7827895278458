#include "foundation/commit_lines.h"

#include <iostream>

#include "foundation/interrupts_internal.h"

namespace staged_writes_internal {

namespace {

// How long one wait for standard error lasts before the pending signals are looked at again (a
// signal that comes to this thread ends it at once).
constexpr int kWaitMilliseconds = 50;

// Appends `line` and its newline to `text`; out of memory, the line goes unsaid rather than the
// commit failing.
void Append(const std::string& line, std::string* text) noexcept {
  try {
    text->append(line).push_back('\n');
  } catch (...) {
  }
}

}  // namespace

CommitLines::~CommitLines() { WriteUnlessInterrupted(); }

void CommitLines::Add(const std::string& line) noexcept { Append(line, &pending_); }

void CommitLines::AddReport(const std::string& line) noexcept { Append(line, &report_); }

void CommitLines::WriteWhatFits() noexcept {
  if (pending_.empty() && report_.empty()) return;
  std::cerr.flush();  // what the program wrote before the commit's lines goes first
  if (!writer_) writer_.emplace();
  for (;;) {
    if (!report_.empty() && (pending_.empty() || interrupts_internal::InterruptPending())) {
      // The report joins the text: at its end, or, once a signal has come, at its front (after the
      // rest of a line that a write has begun).
      const size_t at = writer_->InsideALine() ? pending_.find('\n') + 1 : 0;
      try {
        pending_.insert(at, report_);
      } catch (...) {
        // Out of memory: the report goes unsaid.
      }
      report_.clear();
    }
    writer_->WriteWhatFits(&pending_);
    if (!pending_.empty() || report_.empty()) return;
  }
}

void CommitLines::WriteUnlessInterrupted() noexcept {
  for (;;) {
    const bool interrupted = interrupts_internal::InterruptPending();
    WriteWhatFits();
    if (interrupted || (pending_.empty() && report_.empty())) break;
    writer_->WaitForRoom(kWaitMilliseconds);
  }
  pending_.clear();
  report_.clear();
}

}  // namespace staged_writes_internal
