/*
 * Turns the caller's C callbacks into a TStream and a call's outcome into a TModuleError. Failed
 * reads and seeks pass through one latch, which holds its errno until Forget, so a decoder that
 * sees only short or bad data can still report the system's error.
 */
#include "audio/inputs/module/ModuleSide.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "audio/core/AuException.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"

namespace corvanel::module {

std::int64_t TCallerStream::Note(std::int64_t result, int error) {
    // The first errno wins, as later failures may only follow from it. EIO stands in when the
    // callback gives none, because 0 means no failure.
    if (result < 0 && FSystemError == 0) FSystemError = error != 0 ? error : EIO;
    return result;
}

// The callback stores the errno while it runs: Note must see it after.
std::int64_t TCallerStream::Read(void* buffer, std::int64_t count) {
    int error = 0;
    const std::int64_t read = Callbacks.Read(Callbacks.Context, buffer, count, &error);
    return Note(read, error);
}

std::int64_t TCallerStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    int error = 0;
    std::int64_t base = 0;
    if (origin == TSeekOrigin::soCurrent) {
        base = Callbacks.Tell(Callbacks.Context, &error);
        if (Note(base, error) < 0) return -1;
        // A mere position query ends here, without calling the Seek callback.
        if (offset == 0) return base;
    }
    if (origin == TSeekOrigin::soEnd) base = Size();
    // An unknown size fails the seek but leaves SystemError() unchanged.
    if (base < 0) return -1;
    const std::int64_t position = Callbacks.Seek(Callbacks.Context, base + offset, &error);
    return Note(position, error);
}

std::int64_t TCallerStream::Size() {
    int error = 0;
    const std::int64_t size = Callbacks.Size(Callbacks.Context, &error);
    // Unknown is no failure.
    return error != 0 ? Note(size, error) : size;
}

int LoaderError() {
    // The loader's message ends in the system's text for the errno.
    const std::string reason = ff::LoaderReason();
    if (reason.empty()) return 0;
    // Searches backwards from text to number, so it works only where SystemReason words the error
    // exactly as the loader does.
    for (int error = 1; error < 256; ++error) {
        if (SystemReason(error) == reason) return error;
    }
    return 0;
}

std::int32_t Fail(TModuleError* error, std::int32_t code, const std::string& message, int systemError,
                  std::int64_t sample) {
    if (error != nullptr) {
        error->Code = code;
        error->SystemError = systemError;
        error->Sample = sample;
        std::snprintf(error->Message, sizeof error->Message, "%s", message.c_str());
    }
    return code;
}

std::int32_t Succeed(TModuleError* error) {
    // Sample is -1 because 0 is a real position, that of a damaged first frame.
    if (error != nullptr) *error = TModuleError{mcOk, 0, -1, {}};
    return mcOk;
}

}  // namespace corvanel::module
