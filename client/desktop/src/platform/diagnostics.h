// Diagnostic lines ("[voice] ..."): trouble the program survives, written by
// the voice engine and by the voice uplink to the sidecar. Every line goes to
// one sink, standard error unless a test installs its own, and is handed over
// whole, line feed included, so lines from the audio threads never interleave.
#pragma once

#include <functional>
#include <string_view>

namespace desktop::platform {

// Receives one complete line, ending in a line feed. Called from any thread,
// possibly from several at once.
using LineSink = std::function<void(std::string_view line)>;

// Writes `text` followed by a line feed to the current sink as one line. On
// standard error that is one write call.
void write_line(std::string_view text);

// Makes `sink` the current sink and returns the previous one; an empty sink
// restores standard error. Meant for tests.
LineSink set_line_sink(LineSink sink);

}  // namespace desktop::platform
