#pragma once

namespace corvanel {

// What both programs do first thing, before any thread or file exists:
// standard descriptors that were closed at start are opened onto /dev/null,
// so that the first output file cannot take descriptor 2 and receive report
// lines; a closed pipe on standard error or output must not kill a running
// conversion, so SIGPIPE is ignored and a failed write is just a failed write.
void PrepareProcess();

}  // namespace corvanel
