#include "app/ProcessSetup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace corvanel {

void PrepareProcess() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor, which is this one.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
    std::signal(SIGPIPE, SIG_IGN);
    // A write past a file size limit fails that file with "File too large",
    // and the file is undone like any other failed one, instead of the
    // signal ending the program with the file half-written.
    std::signal(SIGXFSZ, SIG_IGN);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANEL_CHECKS_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(leak_sanitizer)
#define CORVANEL_CHECKS_AT_EXIT 1
#endif
#endif

void EndProcess(int status) {
#ifdef CORVANEL_CHECKS_AT_EXIT
    std::exit(status);
#else
    std::fflush(nullptr);
    ::_exit(status);
#endif
}

}  // namespace corvanel
