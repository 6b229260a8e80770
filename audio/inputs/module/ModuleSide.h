#pragma once

// What both decoder modules do at their C boundary: read the caller's stream
// as one of our streams, and turn failures into a TModuleError.

#include <cstdint>
#include <string>

#include "audio/core/Stream.h"
#include "audio/inputs/ModuleApi.h"

namespace corvanel::module {

// The caller's stream as a TStream. A read or move that fails keeps the
// errno the caller gave, so that a failure read as a cut or damaged file
// can still be reported as the system's.
class TCallerStream final : public TStream {
public:
    explicit TCallerStream(const TModuleStream& stream) : Callbacks(stream) {}

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void*, std::int64_t) override { return -1; }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override;
    bool SetSize(std::int64_t) override { return false; }

    // The errno of the first call that failed since the last Forget, 0 when none.
    int SystemError() const { return FSystemError; }
    void Forget() { FSystemError = 0; }

private:
    std::int64_t Note(std::int64_t result, int error);

    TModuleStream Callbacks;
    int FSystemError = 0;
};

// The errno behind the last library load of this thread that failed (the
// FFmpeg libraries, bound when a file first needs them), 0 when the loader
// gave no system reason: under a descriptor limit, EMFILE.
int LoaderError();

// Fills *error (when given) and answers its code.
std::int32_t Fail(TModuleError* error, std::int32_t code, const std::string& message, int systemError = 0,
                  std::int64_t sample = -1);
// Clears *error (when given) and answers mcOk.
std::int32_t Succeed(TModuleError* error);

// Runs one call's body, which answers a code and fills *error itself; what
// it throws becomes a failure with `message` ("out of memory" appended for
// an allocation that failed): nothing may leave a module as an exception.
template <typename Body>
std::int32_t Guarded(TModuleError* error, const std::string& message, Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return Fail(error, mcFailed, message, ENOMEM);
    } catch (...) {
        return Fail(error, mcFailed, message);
    }
}

}  // namespace corvanel::module
