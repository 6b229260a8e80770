/*
 * Opens a shared library with dlopen and resolves the listed exports into slots of the same order.
 * A failed load is told by the result and a kept message; exceptions come only when a caller
 * requires the library or an entry that is empty.
 */
#include "audio/core/LibraryBinding.h"

#include <dlfcn.h>
#include <algorithm>

namespace corvanel {

// FFileName is declared before DefaultFileName, so it copies the name before that is moved from.
TLibraryBinding::TLibraryBinding(std::string fileName, std::span<const char* const> exports, TUnload unload)
    : FFileName(fileName),
      DefaultFileName(std::move(fileName)),
      Exports(exports.begin(), exports.end()),
      Slots(exports.size(), nullptr),
      Unload(unload) {}

TLibraryBinding::~TLibraryBinding() {
    Release();
}

bool TLibraryBinding::Load() {
    return Load(DefaultFileName);
}

bool TLibraryBinding::Load(const std::string& fileName) {
    Release();
    FFileName = fileName;
    Handle = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL | (Unload == TUnload::Never ? RTLD_NODELETE : 0));
    FLoadError.clear();
    if (Handle == nullptr) {
        const char* error = ::dlerror();
        if (error != nullptr) FLoadError = error;
    }
    if (Handle != nullptr) {
        for (std::size_t i = 0; i < Exports.size(); ++i) Slots[i] = ::dlsym(Handle, Exports[i]);
    }
    return Handle != nullptr;
}

void TLibraryBinding::Release() {
    // Cleared along with the handle, so that Entry raises afterwards instead of returning an
    // address that may be unmapped.
    std::fill(Slots.begin(), Slots.end(), nullptr);
    if (Handle != nullptr) ::dlclose(Handle);
    Handle = nullptr;
}

void TLibraryBinding::RequireLoaded() const {
    if (!Loaded()) throw EAuException(FFileName + " library could not be loaded.");
}

void TLibraryBinding::MissingEntry(std::size_t index) const {
    throw EAuException(std::string("Entry point ") + Exports.at(index) + " is missing in " + FFileName);
}

}  // namespace corvanel
