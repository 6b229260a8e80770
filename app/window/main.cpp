// The program: binds the codec libraries, then shows the window until it is
// closed. It reads no command line.
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "app/window/FormMain.h"
#include "app/ProcessSetup.h"
#include "app/window/QtUiThread.h"
#include "audio/core/AddressSpace.h"
#include "audio/inputs/CodecLibraries.h"

namespace {

// A session that ends, or a terminal's interrupt, closes the window the way
// the user would: files being written are stopped and leave nothing behind.
// The signal handler only writes to a pipe that the event loop watches.
class TEndSignals {
public:
    TEndSignals() {
        if (::pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        Notifier = std::make_unique<QSocketNotifier>(Pipe[0], QSocketNotifier::Read);
        QObject::connect(Notifier.get(), &QSocketNotifier::activated, [] {
            QApplication::closeAllWindows();
            QCoreApplication::quit();
        });
        WriteEnd = Pipe[1];
        struct sigaction action {};
        action.sa_handler = [](int) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t written = ::write(WriteEnd, &byte, 1);
        };
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    }
    TEndSignals(const TEndSignals&) = delete;
    TEndSignals& operator=(const TEndSignals&) = delete;
    ~TEndSignals() {
        if (!Notifier) return;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
        Notifier.reset();
        ::close(Pipe[0]);
        ::close(Pipe[1]);
    }

private:
    static inline int WriteEnd = -1;
    int Pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> Notifier;
};

}  // namespace

int main(int, char** argv) {
    using namespace corvanel;
    FitMallocArenasToLimit();
    PrepareProcess();
    BindCodecLibraries();
    int result = 0;
    {
        // Qt gets the program's name only: the program takes no options.
        int qtArgc = 1;
        char* qtArgv[] = {argv[0], nullptr};
        QApplication application(qtArgc, qtArgv);
        QApplication::setApplicationName(QStringLiteral("Corvanel"));
        QApplication::setApplicationDisplayName(QStringLiteral("Corvanel"));
        QGuiApplication::setDesktopFileName(QStringLiteral("corvanel"));
        TQtUiThread uiThread;
        TEndSignals endSignals;
        result = ExecMainWindow();
    }
    ReleaseCodecLibraries();
    return result;
}
