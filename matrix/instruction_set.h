// Which vector unit the kernel's loops run on. Each set's loops give the same
// bits; when a library loads, the kernel takes the widest set the CPU runs.
// Hidden inside every block library like the rest of the kernel: tests that
// link the kernel use this to run each set in turn.
#pragma once

// The sets the kernel is built for, widest first: "avx512f", "avx2" and
// "baseline" on x86-64, "baseline" alone elsewhere.
int matInstructionSetCount();
const char* matInstructionSetName(int set);

// True when this CPU (and its operating system) can run set `set`.
bool matInstructionSetSupported(int set);

// The set the kernel uses now.
int matCurrentInstructionSet();

// The kernel uses `set` from the next call on; false, nothing changed, when
// the CPU cannot run it or there is no such set. Not for use while another
// thread is inside the kernel.
bool matUseInstructionSet(int set);
