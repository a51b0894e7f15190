// Base of the uploaders that send a capture file to a sharing service, and the delegate they report to.
// Threads: create, configure, start and destroy an uploader on the main thread; the delegate is called on the
// main thread only, whatever thread does the upload's work.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

namespace pallex {

class PallexUploader;

// What an uploader reports. Every operation is optional (the defaults do nothing); main thread.
class PallexUploaderDelegate {
public:
    virtual ~PallexUploaderDelegate() = default;

    // The service accepted the file.
    virtual void didUploadFile(PallexUploader& uploader, const QVariantMap& userInfo);
    // The upload failed.
    virtual void didFail(PallexUploader& uploader, const QVariantMap& userInfo);
    // Percent of the upload done, 0–100.
    virtual void didUpdateProgress(PallexUploader& uploader, int completed);

protected:
    PallexUploaderDelegate() = default;
    // A copy is a delegate of its own, with its own lifetime.
    PallexUploaderDelegate(const PallexUploaderDelegate&) {}
    PallexUploaderDelegate& operator=(const PallexUploaderDelegate&) { return *this; }

private:
    friend class PallexUploader;
    // Expires when the delegate is destroyed. Uploaders hold it weakly, so a delegate that goes first is
    // simply no longer called (destroy it on the main thread, where the notices run).
    std::shared_ptr<const int> lifetime_ = std::make_shared<const int>(0);
};

class PallexUploader : public QObject {
    Q_OBJECT

public:
    ~PallexUploader() override;
    PallexUploader(const PallexUploader&) = delete;
    PallexUploader& operator=(const PallexUploader&) = delete;

    // Not owned, held weakly: nullptr once the delegate has been destroyed.
    PallexUploaderDelegate* delegate() const;
    void setDelegate(PallexUploaderDelegate* delegate);

    // Starts the upload and returns at once; the notices follow on the main thread. An uploader uploads once
    // (a retry is a new uploader); later calls are ignored. Destroying the uploader cancels the upload, and
    // nothing is reported after that.
    virtual void upload() = 0;
    // The local file this uploader sends.
    virtual const QString& pathToFile() const = 0;

signals:
    // Main thread, after the last notice of the upload (there may be none: a CloudShark answer that is
    // neither an acceptance nor a refusal). The owner may release the uploader from then on; from a slot of
    // this signal, release it through a queued call (deleteLater()).
    void finished();

protected:
    PallexUploader() = default;

    // Any thread. Each posts its notice to the main thread, in posting order; a notice is dropped when by
    // then the uploader or its delegate has gone.
    void sendDidUploadFile(QVariantMap userInfo);
    void sendDidFail(QVariantMap userInfo);
    void sendDidUpdateProgress(int completed);
    // Any thread: emits finished() on the main thread after the notices posted before it.
    void sendFinished();

    // Main thread: true the first time only, so that upload() runs once.
    bool beginUpload();

private:
    void post(std::function<void()> work);

    PallexUploaderDelegate* delegate_ = nullptr;  // main thread
    std::weak_ptr<const int> delegateLifetime_;   // main thread
    bool started_ = false;                        // main thread
    // Expires with the uploader; posted notices check it on the main thread, where the uploader is destroyed.
    std::shared_ptr<const int> lifetime_ = std::make_shared<const int>(0);
};

}  // namespace pallex
