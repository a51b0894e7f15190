// The upload file chooser. Main thread only.
#include "app/ui/UploadFileChooser.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include "ui/FileDialogLayout.h"

namespace pallex {

QStringList UploadFileChooser::captureFilePatterns() {
    return {QStringLiteral("*.cap"), QStringLiteral("*.pcap"), QStringLiteral("*.pcapng"),
            QStringLiteral("*.wcap")};
}

UploadFileChooser::UploadFileChooser(bool withTagsView, const QString& startFolder, Chosen chosen,
                                     QWidget* parent)
    : QFileDialog(parent, QStringLiteral("Upload Capture"), startFolder), chosen_(std::move(chosen)) {
    // Closing the dialog deletes it, so it has to be created with new, and a pointer kept to it
    // must notice the deletion, as QPointer does.
    setAttribute(Qt::WA_DeleteOnClose);
    setFileMode(QFileDialog::ExistingFile);
    setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's own dialog: the tags view goes into its layout, which a platform dialog does not have.
    setOption(QFileDialog::DontUseNativeDialog);
    setNameFilters({QStringLiteral("Captures (%1)").arg(captureFilePatterns().join(QLatin1Char(' ')))});
    setLabelText(QFileDialog::Accept, QStringLiteral("Upload"));
    FileDialogLayout::apply(*this);
    if (withTagsView) {
        // Null when the layout is not a grid; the two rows are then left out, though both fields
        // exist.
        auto* grid = qobject_cast<QGridLayout*>(layout());
        tags_ = new QLineEdit(this);
        tags_->setObjectName(QStringLiteral("tagsField"));
        tags_->setPlaceholderText(QStringLiteral("Comma-separated tags"));
        comments_ = new QLineEdit(this);
        comments_->setObjectName(QStringLiteral("commentsField"));
        if (grid != nullptr) {
            // Read once, before anything is added, because adding widgets raises the count. With 4
            // rows and 3 columns, the tags go to row 4 and the comments to row 5, each field
            // spanning columns 1 and 2.
            const int row = grid->rowCount();
            grid->addWidget(new QLabel(QStringLiteral("Tags:"), this), row, 0);
            grid->addWidget(tags_, row, 1, 1, grid->columnCount() - 1);
            grid->addWidget(new QLabel(QStringLiteral("Comments:"), this), row + 1, 0);
            grid->addWidget(comments_, row + 1, 1, 1, grid->columnCount() - 1);
        }
    }
    // Cancelling does not emit fileSelected, so chosen_ runs only for an accepted file, with the
    // fields' text as it is then.
    connect(this, &QFileDialog::fileSelected, this, [this](const QString& path) {
        if (chosen_ && !path.isEmpty()) {
            chosen_(path, tags_ != nullptr ? tags_->text() : QString(),
                    comments_ != nullptr ? comments_->text() : QString());
        }
    });
}

}  // namespace pallex
