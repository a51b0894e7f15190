// "pallex-cli wifi list": the Wi-Fi adapters as the capture helper sees them, for people. Main thread.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <cstdio>
#include <map>

#include "app/WiFiCaptureSource.h"
#include "cli/CliCommands.h"
#include "wifi/WiFiChannel.h"

namespace pallex::cli {
namespace {

// Ten seconds for the helper to start, list the adapters and exit.
constexpr int kHelperTimeoutMs = 10000;

// "2.4 GHz 1–13, 5 GHz 36–165 (20–160 MHz)": each band's lowest and highest channel, then the widths.
QString channelSummary(const QJsonArray& channels) {
    // Indexed by the helper's band code, 1 to 3; the empty entry only fills index 0.
    static const char* const kBands[] = {"", "2.4 GHz", "5 GHz", "6 GHz"};
    // Ordered by band code, so the summary runs from 2.4 to 6 GHz whatever order the channels
    // arrive in.
    std::map<int, std::pair<qint64, qint64>> bands;
    // Zero stands for no width seen yet, which works because valid codes start at 1.
    int narrowest = 0;
    int widest = 0;
    for (const QJsonValue& value : channels) {
        const QJsonObject channel = value.toObject();
        const int band = channel.value(QLatin1String("band")).toInt();
        const qint64 number = channel.value(QLatin1String("number")).toInteger();
        const int width = channel.value(QLatin1String("width")).toInt();
        // A missing or non-numeric band reads as 0 and is dropped here, which also keeps the index
        // into kBands in range.
        if (band < 1 || band > 3) continue;
        // The first channel of a band sets both ends and later ones widen them: 6, 1, 13 gives
        // 6–6, then 1–6, then 1–13. Gaps between the channels do not show.
        auto [entry, added] = bands.try_emplace(band, number, number);
        if (!added) {
            entry->second.first = std::min(entry->second.first, number);
            entry->second.second = std::max(entry->second.second, number);
        }
        // Other width codes are ignored, but the channel still counts for its band's range.
        if (width >= 1 && width <= 4) {
            narrowest = narrowest == 0 ? width : std::min(narrowest, width);
            widest = std::max(widest, width);
        }
    }
    if (bands.empty()) return QStringLiteral("no channels");
    QStringList parts;
    for (const auto& [band, range] : bands) {
        parts << QStringLiteral("%1 %2\u2013%3")
                     .arg(QLatin1String(kBands[band]))
                     .arg(range.first)
                     .arg(range.second);
    }
    QString text = parts.join(QStringLiteral(", "));
    // The widths are pooled over all bands, so the pair need not hold for each band. It is left
    // out when no channel had a usable width.
    if (widest > 0) {
        text += QStringLiteral(" (%1\u2013%2)")
                    .arg(widthLabelForCode(static_cast<WiFiWidth>(narrowest)),
                         widthLabelForCode(static_cast<WiFiWidth>(widest)));
    }
    return text;
}

int usage() {
    std::fputs("usage: pallex-cli wifi list [--simulate]\n", stderr);
    return 2;
}

}  // namespace

// Runs the capture helper with "list" and turns its JSON answer into one line per adapter. Returns
// 2 for wrong arguments, 1 when the helper fails or its answer is unusable, and 0 otherwise, even
// with no adapter present.
int runWiFi(const QStringList& arguments) {
    if (arguments.isEmpty() || arguments.first() != QLatin1String("list")) return usage();
    QStringList helperArguments{QStringLiteral("list")};
    for (const QString& argument : arguments.mid(1)) {
        if (argument != QLatin1String("--simulate")) return usage();
        helperArguments << argument;
    }
    const QString helper = WiFiCaptureSource::defaultHelperPath();
    QProcess process;
    // The helper's own messages go straight to the user's standard error, and only standard output
    // is kept for parsing.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(helper, helperArguments);
    // False both when the helper could not be started and when the time ran out; errorString()
    // tells which.
    if (!process.waitForFinished(kHelperTimeoutMs)) {
        std::fprintf(stderr, "Could not list the Wi-Fi adapters with %s: %s\n", qPrintable(helper),
                     qPrintable(process.errorString()));
        // Ended and waited for, so that the process object is not destroyed while its child is
        // still running.
        process.kill();
        process.waitForFinished();
        return 1;
    }
    // The exit code means something only after a normal exit, so a crash is tested for separately.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s could not list the Wi-Fi adapters (exit status %d).\n", qPrintable(helper),
                     process.exitCode());
        return 1;
    }
    const QJsonDocument document = QJsonDocument::fromJson(process.readAllStandardOutput());
    const QJsonArray interfaces = document.object().value(QLatin1String("interfaces")).toArray();
    // Tested before the list is used: unparsable output also yields an empty array and would
    // otherwise be reported as having no adapters.
    if (!document.isObject()) {
        std::fprintf(stderr, "%s answered something that is not a list of adapters.\n", qPrintable(helper));
        return 1;
    }
    if (interfaces.isEmpty()) {
        std::printf("No Wi-Fi adapters.\n");
        return 0;
    }
    for (const QJsonValue& value : interfaces) {
        const QJsonObject adapter = value.toObject();
        // The phy number is printed only when the helper gave one, since a missing value would
        // read as 0 and look like phy0.
        const QString wiphy =
            adapter.contains(QLatin1String("wiphy"))
                ? QStringLiteral("phy%1, ").arg(adapter.value(QLatin1String("wiphy")).toInt())
                : QString();
        std::printf("%s (%s%s): monitor mode %s; %s\n",
                    qPrintable(adapter.value(QLatin1String("name")).toString()), qPrintable(wiphy),
                    qPrintable(adapter.value(QLatin1String("mode")).toString()),
                    adapter.value(QLatin1String("monitor")).toBool() ? "supported" : "not supported",
                    qPrintable(channelSummary(adapter.value(QLatin1String("channels")).toArray())));
    }
    return 0;
}

}  // namespace pallex::cli
