#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "audio/core/AuException.h"

namespace corvanel {

// A codec library bound at program start by file name: the module handle, the
// loaded flag and one entry-point slot per export of a fixed list. A missing
// export leaves its slot empty and is reported only when something calls it.
class TLibraryBinding {
public:
    // Whether releasing unmaps the library. A library that keeps allocations
    // in its own globals for the life of the process stays mapped, so that
    // nothing still pointing into it dangles and leak checkers still see them.
    enum class TUnload { OnRelease, Never };

    TLibraryBinding(std::string fileName, std::initializer_list<const char*> exports,
                    TUnload unload = TUnload::OnRelease);
    TLibraryBinding(const TLibraryBinding&) = delete;
    TLibraryBinding& operator=(const TLibraryBinding&) = delete;
    ~TLibraryBinding();

    // Loads the library under its own file name, or under another one (tests
    // use that to see a library missing). Loading again first releases.
    bool Load();
    bool Load(const std::string& fileName);
    void Release();

    bool Loaded() const { return Handle != nullptr; }
    const std::string& FileName() const { return FFileName; }
    std::size_t SlotCount() const { return Slots.size(); }
    void* Slot(std::size_t index) const { return Slots.at(index); }
    const char* ExportName(std::size_t index) const { return Exports.at(index); }

    // Raises "<file name> library could not be loaded." unless loaded.
    void RequireLoaded() const;

    // The entry point of a slot as a function pointer; raises EAuException
    // naming the export when the slot is empty, so no call goes through null.
    template <typename Fn>
    Fn* Entry(std::size_t index) const {
        void* p = Slots.at(index);
        if (p == nullptr) MissingEntry(index);
        return reinterpret_cast<Fn*>(p);
    }

private:
    [[noreturn]] void MissingEntry(std::size_t index) const;

    std::string FFileName;
    std::string DefaultFileName;
    std::vector<const char*> Exports;
    std::vector<void*> Slots;
    void* Handle = nullptr;
    TUnload Unload;
};

}  // namespace corvanel
