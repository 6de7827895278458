// The process set-up every program runs before anything else: OpenCV's worker pool off (the row
// loops take the cores), a write beyond the file size limit reported instead of ending the
// program, the handled signals, and the test seams, read from the environment here and nowhere
// else and handed to the code they steer.
//
// Test seams (no good run sets them):
//   STRAVELLE_TEST_COMMIT_PAUSE_MS=n       every commit of two or more files waits n ms (1 to
//                                          60000) after its first rename
//   STRAVELLE_TEST_COMMIT_PAUSE_MARKER=f   with the above: the process id is appended to file f
//                                          as each wait begins
//   STRAVELLE_TEST_FAILING_GRAPH=n         the n-th max-flow graph of the process (n >= 1) fails
//                                          as if memory had run out
#pragma once

// Call once at the start of a program, before its threads and its first file.
void SetUpProgram();
