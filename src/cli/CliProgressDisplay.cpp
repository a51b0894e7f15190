/*
 * Redraws one line on standard error and erases it on hiding, if one is showing.
 */
#include "cli/CliProgressDisplay.h"

#include <cstdio>

namespace pallex::cli {

void CliProgressDisplay::updateProgress(const CaptureProgress& progress) {
    if (!enabled_) return;
    QString line = progress.title;
    if (progress.maxFiles > 1) line += QStringLiteral(", file %1 of %2").arg(progress.fileNumber).arg(progress.maxFiles);
    // Returns to the first column and erases before writing, so a shorter line leaves no tail.
    std::fprintf(stderr, "\r\033[K%s", qPrintable(line));
    std::fflush(stderr);
    shown_ = true;
}

void CliProgressDisplay::hideProgress() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace pallex::cli
