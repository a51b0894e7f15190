// An interface name resolved once into a handle that frames carry instead of a copy of the name: making,
// queueing and writing a frame then neither measures, copies nor compares strings. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace pallex {

class InterfaceName {
public:
    // The empty name.
    InterfaceName() = default;
    // Resolves the name: a hash lookup under a lock. Sources resolve each of their interfaces once and pass
    // the handle with every frame; the implicit form serves callers off the hot path (tests, tools). A null
    // pointer is the empty name.
    InterfaceName(const char* name);  // NOLINT(google-explicit-constructor)
    explicit InterfaceName(std::string_view name);

    std::string_view view() const { return entry_ != nullptr ? std::string_view(*entry_) : std::string_view(); }
    const char* c_str() const { return entry_ != nullptr ? entry_->c_str() : ""; }
    bool empty() const { return entry_ == nullptr; }

    // Equal names resolve to the same handle, so comparing handles compares names.
    friend bool operator==(InterfaceName a, InterfaceName b) { return a.entry_ == b.entry_; }

private:
    // Owned by the process-wide table of names, which only grows (one entry per distinct name) and is never
    // freed, so a handle stays valid in frames that outlive their source.
    const std::string* entry_ = nullptr;
};

}  // namespace pallex
