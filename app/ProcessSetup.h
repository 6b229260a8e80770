#pragma once

namespace corvanel {

// What both programs do first thing, before any thread or file exists:
// standard descriptors that were closed at start are opened onto /dev/null,
// so that the first output file cannot take descriptor 2 and receive report
// lines; a closed pipe on standard error or output must not kill a running
// conversion, so SIGPIPE is ignored and a failed write is just a failed write;
// likewise SIGXFSZ, so a file size limit fails the file that passes it.
void PrepareProcess();

// Ends the program with `status` once its work is done and its files are
// closed: standard output and error are flushed, and the shared libraries'
// finalisers do not run. FFmpeg brings in over a hundred libraries, and
// each finaliser faults in a page or more of its library's code, which at
// the very end took 2 MiB more memory than the whole conversion had used.
// Builds with sanitizers end the usual way, for the checks they make then.
[[noreturn]] void EndProcess(int status);

}  // namespace corvanel
