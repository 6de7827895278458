// Process-wide interaction setting: whether debug windows may open, and the operator pause.
//
// Debug windows are on only when a display is present (DISPLAY set) unless a caller decides
// otherwise; tests switch them off. With windows off no GUI call is made at all. The operator
// pause prints its prompt and waits for a line only when standard input is a terminal; it never
// starts a shell.
#pragma once

bool DebugWindowsEnabled();
void SetDebugWindowsEnabled(bool enabled);

void SetOperatorPauseEnabled(bool enabled);

// Prints "Press Enter to continue . . ." and waits for a line when the pause is enabled and
// standard input is a terminal; otherwise returns at once.
void OperatorPause();
