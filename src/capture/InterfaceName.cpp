// The table of resolved interface names. Any thread; lookups take its lock.
#include "capture/InterfaceName.h"

#include <mutex>
#include <unordered_set>

namespace pallex {
namespace {

struct NameTable {
    std::mutex mutex;
    // Node-based: an element keeps its address when the table grows.
    std::unordered_set<std::string> names;
};

// Never destroyed: frames holding handles may still be written while the process exits.
NameTable& table() {
    static NameTable* names = new NameTable;
    return *names;
}

}  // namespace

InterfaceName::InterfaceName(const char* name)
    : InterfaceName(name != nullptr ? std::string_view(name) : std::string_view()) {}

InterfaceName::InterfaceName(std::string_view name) {
    if (name.empty()) return;
    NameTable& names = table();
    std::lock_guard lock(names.mutex);
    entry_ = &*names.names.emplace(name).first;
}

}  // namespace pallex
