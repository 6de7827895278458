// The deferring sections of the signal handling: nesting on a thread, and the wait that a signal
// wakes from another thread. Each case runs in a child process (a death test) that a watchdog
// ends with 99 should it hang, so that a fault fails the test instead of stopping the suite.
#include "foundation/interrupts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "foundation/interrupts_internal.h"

namespace {

using interrupts_internal::DeferInterrupts;

// Ends the process with 99 after a minute, whatever it is doing.
void StartWatchdog() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    _exit(99);
  }).detach();
}

// A signal in an inner section waits for the outer one of its thread, and a section opened after
// the signal inside an open one goes on; the process ends as the outer section closes.
TEST(DeferInterruptsTest, SectionsNestOnAThread) {
  const auto nested = [] {
    StartWatchdog();
    HandleInterruptions();
    {
      const DeferInterrupts outer;
      {
        const DeferInterrupts inner;
        raise(SIGTERM);
      }
      const DeferInterrupts late;
      std::fprintf(stderr, "the outer section is still open\n");
    }
    _exit(1);  // not reached: the outer section's close ends the process
  };
  EXPECT_EXIT(nested(), testing::ExitedWithCode(128 + SIGTERM), "the outer section is still open");
}

// A wait inside a section ends as soon as a signal comes, whichever thread takes it; the process
// then ends as the section closes.
TEST(DeferInterruptsTest, ASignalEndsAWaitAtOnce) {
  const auto waiting = [] {
    StartWatchdog();
    HandleInterruptions();
    const DeferInterrupts section;
    // The signal is sent to the process from a thread of its own, which may take it itself.
    std::thread([] { kill(getpid(), SIGINT); }).detach();
    while (!interrupts_internal::InterruptPending()) interrupts_internal::WaitForInterrupt(60000);
    std::fprintf(stderr, "woken\n");
    const auto start = std::chrono::steady_clock::now();
    interrupts_internal::WaitForInterrupt(60000);  // a signal has come: returns at once
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) _exit(98);
  };
  EXPECT_EXIT(waiting(), testing::ExitedWithCode(128 + SIGINT), "woken");
}

}  // namespace
