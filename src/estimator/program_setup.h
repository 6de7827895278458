// The process set-up every program runs before anything else: the standard streams open
// (OpenStandardStreams, which runs before the program's libraries start), OpenCV's worker pool off
// (the row loops take the cores), a write beyond the file size limit reported instead of ending the
// program, the handled signals, and the test seams, read from the environment here and nowhere
// else and handed to the code they steer.
//
// Test seams (no good run sets them):
//   STRAVELLE_TEST_COMMIT_PAUSE_MS=n       every commit of two or more files waits up to n ms
//                                          (1 to 600000) after its first rename
//   STRAVELLE_TEST_COMMIT_PAUSE_AT=staged  with the above: the wait comes with every file of the
//                                          group staged, before the folders' locks instead
//   STRAVELLE_TEST_COMMIT_PAUSE_MARKER=f   with the above: the process id is appended to file f
//                                          as each wait begins
//   STRAVELLE_TEST_COMMIT_PAUSE_RELEASE=f  with the above: a wait ends as soon as file f exists
//   STRAVELLE_TEST_FAILING_GRAPH=n         the n-th max-flow graph of the process (n >= 1) fails
//                                          as if memory had run out
//   STRAVELLE_TEST_PHYSICAL_MEMORY_KB=n    the memory checks take the machine to have n KiB
//                                          (1 to 2^31 - 1) of physical memory
#pragma once

// Call once at the start of a program, before its threads and its first file.
void SetUpProgram();
