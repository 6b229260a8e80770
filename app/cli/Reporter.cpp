#include "app/cli/Reporter.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "app/OutputNames.h"
#include "app/cli/ReportText.h"

namespace corvanel {
namespace {

// Writes all of `text`; false when the system refused part of it.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

const char* StatusWord(TFileResult::TStatus status) {
    switch (status) {
        case TFileResult::fsConverted: return "converted";
        case TFileResult::fsKept:
        case TFileResult::fsSkipped: return "skipped";
        case TFileResult::fsFailed: return "failed";
        case TFileResult::fsInterrupted: return "interrupted";
    }
    return "failed";
}

std::string ReportLine(const TFileResult& r) {
    const std::string source = QuoteName(r.Source);
    switch (r.Status) {
        case TFileResult::fsConverted:
            return "converted: " + source + " -> " + QuoteName(r.Destination) +
                   (r.Message.empty() ? "" : " (" + EscapeControls(r.Message) + ")");
        case TFileResult::fsInterrupted: return "interrupted: " + source;
        default: return std::string(StatusWord(r.Status)) + ": " + source + ": " + EscapeControls(r.Message);
    }
}

// Columns a UTF-8 text takes at most: characters from U+1000 on count two,
// since a line that wraps breaks the redraw and one a little short does not.
std::size_t Columns(const std::string& text) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if ((byte & 0xc0) == 0x80) continue;
        columns += byte >= 0xe1 ? 2 : 1;
    }
    return columns;
}

// The text without its first characters, so that it takes at most `columns`.
std::string KeepEnd(const std::string& text, std::size_t columns) {
    std::size_t start = 0;
    while (start < text.size() && Columns(text.substr(start)) > columns) {
        ++start;
        while (start < text.size() && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) ++start;
    }
    return text.substr(start);
}

std::size_t TerminalColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

TFileResult ResultOf(const TJobReport& report) {
    TFileResult r;
    r.Source = report.Source;
    r.Destination = report.Destination;
    r.Message = report.Message;
    switch (report.Outcome) {
        case TJobReport::jrConverted: r.Status = TFileResult::fsConverted; break;
        case TJobReport::jrMissing:
            r.Status = TFileResult::fsSkipped;
            r.Message = "no such file";
            break;
        case TJobReport::jrFolder:
            r.Status = TFileResult::fsSkipped;
            r.Message = "is a folder";
            break;
        case TJobReport::jrUnsupported:
            r.Status = TFileResult::fsSkipped;
            r.Message = "not a supported file type";
            break;
        case TJobReport::jrFailed: r.Status = TFileResult::fsFailed; break;
        case TJobReport::jrInterrupted: r.Status = TFileResult::fsInterrupted; break;
    }
    return r;
}

TReporter::TReporter(bool quiet, std::size_t total, const std::string& reportFile)
    : Quiet(quiet), Total(total), Terminal(::isatty(STDERR_FILENO) != 0), ReportName(reportFile) {
    if (reportFile.empty()) return;
    ReportFd = ::open(reportFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (ReportFd < 0) throw std::runtime_error("cannot open the report " + reportFile + ": " + std::strerror(errno));
    // A run killed by a full disk may have left part of a line: ours start
    // on a line of their own.
    char last = '\n';
    const off_t size = ::lseek(ReportFd, 0, SEEK_END);
    if (size > 0 && ::pread(ReportFd, &last, 1, size - 1) == 1 && last != '\n') WriteAll(ReportFd, "\n");
}

TReporter::~TReporter() {
    if (ReportFd >= 0) ::close(ReportFd);
}

void TReporter::Report(const TFileResult& result) {
    std::lock_guard lock(Lock);
    ClearProgress();
    const bool fine = result.Status == TFileResult::fsConverted || result.Status == TFileResult::fsKept;
    // A closed or full standard error loses the line, nothing more.
    if (!fine || !Quiet || !result.Message.empty()) std::fprintf(stderr, "%s\n", ReportLine(result).c_str());
    if (!fine) AllFine = false;
    ++Done;
    WriteReport(result);
}

void TReporter::WriteReport(const TFileResult& r) {
    if (ReportFd < 0) return;
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, ",\"samples\":%" PRId64 ",\"seconds\":%.3f}\n", r.Samples, r.Seconds);
    const std::string line = "{\"source\":" + JsonString(r.Source) +
                             ",\"destination\":" + (r.Destination.empty() ? "null" : JsonString(r.Destination)) +
                             ",\"status\":\"" + StatusWord(r.Status) + "\",\"message\":" + JsonString(r.Message) +
                             numbers;
    if (WriteAll(ReportFd, line)) return;
    // Once is enough: the status says the rest.
    std::fprintf(stderr, "corvanel-convert: cannot write the report %s: %s\n", QuoteName(ReportName).c_str(),
                 std::strerror(errno != 0 ? errno : ENOSPC));
    ::close(ReportFd);
    ReportFd = -1;
    AllFine = false;
}

void TReporter::Progress(const TProgressView& view) {
    if (Quiet || !Terminal) return;
    std::lock_guard lock(Lock);
    std::string tail;
    char text[96];
    if (view.Percent >= 0) {
        std::snprintf(text, sizeof text, "  %3d%%", view.Percent);
        tail += text;
    }
    if (view.Speed > 0) {
        std::snprintf(text, sizeof text, view.Speed < 10 ? "  %.1fx" : "  %.0fx", view.Speed);
        tail += text;
    }
    std::snprintf(text, sizeof text, "  %zu of %zu done", Done, Total);
    tail += text;
    // A line longer than the terminal would wrap, and "\r" would then redraw
    // only its last part; the name gives way, keeping its end.
    const std::size_t width = TerminalColumns() - 1;
    const std::string name = EscapeControls(std::string(FinalComponent(view.Name)));
    const std::size_t room = width > tail.size() + 4 ? width - tail.size() : 4;
    const std::string shown = Columns(name) <= room ? name : "..." + KeepEnd(name, room - 3);
    std::fprintf(stderr, "\r\033[K%s%s", shown.c_str(), tail.c_str());
    std::fflush(stderr);
    Shown = true;
}

void TReporter::Finish() {
    std::lock_guard lock(Lock);
    ClearProgress();
}

bool TReporter::Success() const {
    return AllFine;
}

void TReporter::ClearProgress() {
    if (!Shown) return;
    std::fprintf(stderr, "\r\033[K");
    Shown = false;
}

}  // namespace corvanel
