// The uploaders' common part: the weakly held delegate and the posting of notices to the main thread.
// Notices are posted from the main thread (CloudShark) or the uploader's own thread (Arista Packets).
#include "sharing/PallexUploader.h"

#include <utility>

#include "platform/Dispatch.h"

namespace pallex {

void PallexUploaderDelegate::didUploadFile(PallexUploader&, const QVariantMap&) {}
void PallexUploaderDelegate::didFail(PallexUploader&, const QVariantMap&) {}
void PallexUploaderDelegate::didUpdateProgress(PallexUploader&, int) {}

PallexUploader::~PallexUploader() = default;

PallexUploaderDelegate* PallexUploader::delegate() const {
    return delegateLifetime_.expired() ? nullptr : delegate_;
}

void PallexUploader::setDelegate(PallexUploaderDelegate* delegate) {
    delegate_ = delegate;
    delegateLifetime_ =
        delegate != nullptr ? std::weak_ptr<const int>(delegate->lifetime_) : std::weak_ptr<const int>();
}

void PallexUploader::post(std::function<void()> work) {
    // Always posted, even from the main thread: a delegate may destroy the uploader from a notice, which must
    // not happen inside one of the uploader's own handlers.
    dispatchMain([alive = std::weak_ptr<const int>(lifetime_), work = std::move(work)] {
        if (!alive.expired()) work();
    });
}

void PallexUploader::sendDidUploadFile(QVariantMap userInfo) {
    post([this, info = std::move(userInfo)] {
        if (PallexUploaderDelegate* d = delegate()) d->didUploadFile(*this, info);
    });
}

void PallexUploader::sendDidFail(QVariantMap userInfo) {
    post([this, info = std::move(userInfo)] {
        if (PallexUploaderDelegate* d = delegate()) d->didFail(*this, info);
    });
}

void PallexUploader::sendDidUpdateProgress(int completed) {
    post([this, completed] {
        if (PallexUploaderDelegate* d = delegate()) d->didUpdateProgress(*this, completed);
    });
}

void PallexUploader::sendFinished() {
    post([this] { emit finished(); });
}

bool PallexUploader::beginUpload() {
    return !std::exchange(started_, true);
}

}  // namespace pallex
