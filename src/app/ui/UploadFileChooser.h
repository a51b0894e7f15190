// The file chooser of the menu's upload commands: a capture file ("cap", "pcap", "pcapng", "wcap"), confirmed
// with "Upload", and for CloudShark the tags view below it (tags and comments, emptied each time it opens).
// Non-modal: the menu stays usable while it is open. Main thread only.
#pragma once

#include <QFileDialog>
#include <QPointer>
#include <functional>

class QLineEdit;

namespace pallex {

class UploadFileChooser final : public QFileDialog {
    Q_OBJECT

public:
    // The chosen file with the text of the tags view's two fields (empty without the view).
    using Chosen = std::function<void(const QString& path, const QString& tags, const QString& comments)>;

    UploadFileChooser(bool withTagsView, const QString& startFolder, Chosen chosen,
                      QWidget* parent = nullptr);

    // The tags view's fields; null without it.
    QLineEdit* tagsField() const { return tags_; }
    QLineEdit* commentsField() const { return comments_; }

    // File-name patterns the chooser offers.
    static QStringList captureFilePatterns();

private:
    Chosen chosen_;
    QLineEdit* tags_ = nullptr;
    QLineEdit* comments_ = nullptr;
};

}  // namespace pallex
