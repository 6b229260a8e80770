#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <type_traits>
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

    // `exports` are the names of the slots in order, usually the Names of a
    // binding table (below); they must outlive the binding.
    TLibraryBinding(std::string fileName, std::span<const char* const> exports,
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
    // What the loader said when the last Load failed ("libx.so.1: cannot
    // open shared object file: Too many open files"); empty after a load
    // that succeeded. Kept here because the loader keeps it for the calling
    // thread only, until its next call.
    const std::string& LoadError() const { return FLoadError; }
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
    std::string FLoadError;
    std::string DefaultFileName;
    std::vector<const char*> Exports;
    std::vector<void*> Slots;
    void* Handle = nullptr;
    TUnload Unload;
};

template <typename... T>
struct TTypeList {};

template <typename Fn, typename... T>
consteval bool SlotHolds(std::size_t slot, TTypeList<T...>) {
    std::size_t index = 0;
    return ((index++ == slot && std::is_same_v<Fn, T>) || ...);
}

// A slot of a binding table taken as an entry point of type Fn. The slot is
// checked when the program is compiled: naming a slot whose function has
// another type does not compile.
template <typename TTable, typename Fn>
class TTypedSlot {
public:
    consteval TTypedSlot(typename TTable::TSlot slot) : Index(slot) {
        if (!SlotHolds<Fn>(slot, typename TTable::TTypes{}))
            throw "the entry point is taken at another type than its declaration's";
    }
    operator std::size_t() const { return Index; }

private:
    std::size_t Index;
};

}  // namespace corvanel

// One library's entry points as one list of (slot, C function) pairs, where
// the function's own declaration gives the slot its type:
//
//     #define FLAC_ENTRIES(X) X(fsNew, FLAC__stream_decoder_new) X(fsDelete, FLAC__stream_decoder_delete)
//     CORVANEL_BINDING_TABLE(TFLACEntries, FLAC_ENTRIES);
//
// declares the slot numbers (TFLACEntries::fsNew), the exported names in slot
// order (TFLACEntries::Names, for the binding) and the slots' types (for
// TTypedSlot), so that slots and names cannot drift apart.
#define CORVANEL_BINDING_SLOT(slot, function) slot,
#define CORVANEL_BINDING_NAME(slot, function) #function,
#define CORVANEL_BINDING_TYPE(slot, function) decltype(::function),
#define CORVANEL_BINDING_TABLE(TTable, ENTRIES)                                           \
    struct TTable {                                                                       \
        enum TSlot : std::size_t { ENTRIES(CORVANEL_BINDING_SLOT) };                      \
        static constexpr const char* Names[] = {ENTRIES(CORVANEL_BINDING_NAME)};          \
        using TTypes = ::corvanel::TTypeList<ENTRIES(CORVANEL_BINDING_TYPE) void>;       \
    }

// What a decoder module of this program exports to be bound by name.
#define CORVANEL_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
