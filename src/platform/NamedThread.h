// Long-lived named threads (capture loops, stream readers, the hopper) owned by a handle that stops and joins
// them. Threads: the handle belongs to the thread that made it; the body runs on the new thread.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace pallex {

// Names the calling thread as ps, top, gdb and the journal show it. The system keeps at most 15 bytes; the
// name is cut there, or before a UTF-8 character that would not fit whole.
void setCurrentThreadName(const std::string& name);

class NamedThread {
public:
    // Starts body at once on a new thread named name. The body ends when its stop token says so.
    NamedThread(std::string name, std::function<void(std::stop_token)> body);
    // Requests stop and joins (std::jthread does both).
    ~NamedThread() = default;
    NamedThread(NamedThread&&) noexcept = default;
    // Stops and joins the thread this handle owned before taking over the other one.
    NamedThread& operator=(NamedThread&&) noexcept = default;

    // Any thread.
    void requestStop();
    // Waits for the body to return; does nothing once joined. From the thread itself (it would wait for
    // itself forever) it logs a line and returns.
    void join();
    bool joinable() const { return thread_.joinable(); }

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::jthread thread_;
};

}  // namespace pallex
