#pragma once

// Writing to one of the program's outputs (standard output, standard error)
// below the C streams: no buffer of the stream's own that the end of the
// process would try to flush into a pipe nobody reads.

#include <cstdio>
#include <string>
#include <string_view>

namespace qm {

// Writes all of `bytes` to the stream's descriptor, waiting as long as its
// reader takes; false when the output is gone (the reading end of a pipe
// closed) or the write fails. On Windows a line end becomes "\r\n", as the
// stream itself would write it.
bool write_to_output(std::FILE* stream, std::string_view bytes);

// From now on standard output and standard error both go to the end of the
// file at the UTF-8 `path`, made if missing (a service has no console to
// write to). False when it cannot be opened; the outputs stay as they were.
bool send_outputs_to_file(const std::string& path);

}  // namespace qm
