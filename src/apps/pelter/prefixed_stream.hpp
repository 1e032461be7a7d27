// Log lines of jobs that run at once, each line marked with whose it is:
// a stream that hands every whole line to another as "PREFIX: LINE". All
// such streams share one lock, so that lines from different threads never
// interleave within a line.
#pragma once

#include <cstdio>
#include <string>

namespace pelter {

// Unbuffered, so that a line is passed on as soon as it ends; a last line
// without its end is passed on, ended, when the stream is closed. Null when
// the system could not make the stream.
std::FILE* open_prefixed_stream(std::string prefix, std::FILE* target);

}  // namespace pelter
