// The process-wide prompter of Korvid connections. Any thread.
#include "sensors/korvid/KorvidPrompter.h"

#include <mutex>

namespace pallex {
namespace {
std::mutex sharedMutex;
std::shared_ptr<KorvidPrompter> sharedPrompter;
}  // namespace

void KorvidPrompter::setShared(std::shared_ptr<KorvidPrompter> prompter) {
    std::lock_guard lock(sharedMutex);
    sharedPrompter = std::move(prompter);
}

std::shared_ptr<KorvidPrompter> KorvidPrompter::shared() {
    std::lock_guard lock(sharedMutex);
    return sharedPrompter;
}

}  // namespace pallex
