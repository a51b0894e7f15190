// The controller's immediate stop: the capture ends without waiting for its source or delivering its file.
// Called on the main thread; the file is closed on the packet-queue worker, which alone touches it.
#include <QStringList>
#include <chrono>
#include <future>
#include <memory>

#include "app/AppDelegate.h"

namespace pallex {

QStringList AppDelegate::stopImmediately() {
    endCapture();
    // What is still queued is not written: the point is to end now, not after the backlog.
    packetQueue_->cancelAllOperations();
    auto closed = std::make_shared<std::promise<QStringList>>();
    std::future<QStringList> paths = closed->get_future();
    packetQueue_->addOperation([this, closed] {
        QStringList left;
        if (captureFile_ && captureFile_->isOpen() && captureFile_->path()) {
            // Writers write whole records, so closing here ends the file at a block boundary.
            captureFile_->close();
            left << QString::fromStdString(*captureFile_->path());
        }
        closed->set_value(left);
    });
    // A worker blocked in a write (a full pipe, a stalled disk) must not hold the stop: the file then stays
    // as far as it was written.
    if (paths.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return paths.get();
    return running() ? QStringList{temporaryFilePath()} : QStringList{};
}

}  // namespace pallex
