// The program's report of memory the system cannot give.
#pragma once

namespace keyfold {

// "NAME: Cannot allocate memory" on standard error, NAME the one the
// program was started by. Allocates nothing. After a line too long to hold
// (main.cpp), and from a `new` that fails (runtime.cpp).
void report_out_of_memory();

}  // namespace keyfold
