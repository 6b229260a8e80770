#pragma once

#include <string>
#include <vector>

#include <QString>

namespace corvanel {

// A file of a job that was not converted, and why.
struct TFailedFile {
    std::string Source;
    std::string Reason;
};

// The most files a notice names; a longer list ends "他 N 件" for the rest,
// so that the notice stays readable on the screen.
inline constexpr std::size_t kNamedFailures = 10;

// The notice's texts: a count as the summary, one line "NAME: reason" per
// file as the body (names without their folder, escaped for the servers
// that read the body as markup), for the first kNamedFailures files.
QString FailureSummary(std::size_t count);
QString FailureBody(const std::vector<TFailedFile>& files);

// Sends one desktop notification naming the files, without waiting for an
// answer. Where no session bus or no notification service runs, nothing
// happens. Call on the application's thread.
void SendFailureNotice(const std::vector<TFailedFile>& files);

// For a job's thread: sends the notice on the application's thread.
void PostFailureNotice(std::vector<TFailedFile> files);

}  // namespace corvanel
