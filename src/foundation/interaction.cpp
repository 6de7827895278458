/*
 * Holds two process-wide switches, debug windows and the operator pause, in file-scope globals;
 * windows start on only when DISPLAY is set and not empty.
 */
#include "foundation/interaction.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

bool DisplayPresent() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && display[0] != '\0';
}

bool g_windows_enabled = DisplayPresent();
bool g_pause_enabled = true;

}  // namespace

bool DebugWindowsEnabled() { return g_windows_enabled; }
void SetDebugWindowsEnabled(bool enabled) { g_windows_enabled = enabled; }

void SetOperatorPauseEnabled(bool enabled) { g_pause_enabled = enabled; }

void OperatorPause() {
  // Without a terminal on standard input, nothing is printed or read.
  if (!g_pause_enabled || !isatty(STDIN_FILENO)) return;
  std::cout << "Press Enter to continue . . ." << std::flush;
  std::string line;
  std::getline(std::cin, line);
}
