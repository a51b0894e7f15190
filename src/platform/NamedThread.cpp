// Named threads: setCurrentThreadName runs on the thread it names; NamedThread on its owner's thread.
#include "platform/NamedThread.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/Log.h"

namespace pallex {

void setCurrentThreadName(const std::string& name) {
    constexpr std::size_t kMaxLength = 15;  // TASK_COMM_LEN less the terminating NUL
    std::size_t length = std::min(name.size(), kMaxLength);
    // Cutting inside a multi-byte character would leave invalid UTF-8 in ps and the journal.
    while (length > 0 && length < name.size() && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
        --length;
    }
    const std::string shortName = name.substr(0, length);
    if (const int error = pthread_setname_np(pthread_self(), shortName.c_str()); error != 0) {
        logLine("setCurrentThreadName(" + shortName + ") failed: " + std::generic_category().message(error));
    }
}

NamedThread::NamedThread(std::string name, std::function<void(std::stop_token)> body)
    : name_(std::move(name)),
      // The thread names itself before the body runs, so everything the body does carries the name.
      thread_([threadName = name_, work = std::move(body)](std::stop_token stop) {
          setCurrentThreadName(threadName);
          if (work) work(std::move(stop));
      }) {}

void NamedThread::requestStop() {
    thread_.request_stop();
}

void NamedThread::join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        logLine("NamedThread " + name_ + ": join() called on the thread itself; not waiting");
        return;
    }
    thread_.join();
}

}  // namespace pallex
