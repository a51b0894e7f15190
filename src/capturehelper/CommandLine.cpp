// Parsing and checking the command line. Main thread.
#include "capturehelper/CommandLine.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

namespace pallex::capturehelper {
namespace {

// Turns the argument list into a list or capture command, or into a failure that describes the
// first problem found. A first pass over the arguments only sorts out option names and keeps each
// value as raw text. The values are checked after that pass, so options may come in any order and
// rules between two options see both. Numbers must fill their whole text, and each is held to its
// range before it is narrowed to an int or an enum.
std::optional<long long> parseNumber(const std::string& text) {
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    // Text left over fails, so "12x" is no number, and neither is one too large for long long. A
    // leading minus does parse, which leaves negative values to the callers' range checks.
    if (text.empty() || error != std::errc() || rest != end) return std::nullopt;
    return value;
}

// Empty pieces are kept and the result has at least one part: "6//1" gives "6", "" and "1", and an
// empty text gives one empty part. A trailing comma in a hop list therefore yields an empty entry,
// which parseChannel turns down.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

const char* const kUsage =
    "usage: pallex-capture list [--simulate] | pallex-capture capture --interface NAME "
    "[--channel N/B/W | --hop N/B/W,N/B/W,... --dwell MS] [--snaplen BYTES] [--report-fd FD] "
    "[--simulate [--simulate-load FRAMES_PER_SECOND]]";

}  // namespace

std::optional<WiFiChannel> parseChannel(const std::string& text) {
    const std::vector<std::string> parts = split(text, '/');
    if (parts.size() != 3) return std::nullopt;
    const auto number = parseNumber(parts[0]);
    const auto band = parseNumber(parts[1]);
    const auto width = parseNumber(parts[2]);
    // The three presence tests come first, so no empty optional is read. The casts below rely on
    // these bounds, because a static_cast to an enum checks nothing itself.
    if (!number || !band || !width || *number < 1 || *number > 255 || *band < 1 || *band > 3 || *width < 1 ||
        *width > 4) {
        return std::nullopt;
    }
    return WiFiChannel{*number, static_cast<WiFiBand>(*band), static_cast<WiFiWidth>(*width)};
}

std::variant<Command, CaptureFailure> parseCommandLine(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return CaptureFailure::invalid(std::string("No command given; ") + kUsage);
    const std::string& verb = arguments.front();
    if (verb != "list" && verb != "capture") {
        return CaptureFailure::invalid("Unknown command \"" + verb + "\"; " + kUsage);
    }
    const bool capture = verb == "capture";
    // The set is empty for list, so an option such as --interface is reported there as unknown.
    const std::set<std::string> withValue =
        capture ? std::set<std::string>{"--interface", "--channel",   "--hop",          "--dwell",
                                        "--snaplen",   "--report-fd", "--simulate-load"}
                : std::set<std::string>{};

    std::set<std::string> seen;
    CaptureCommand command;
    std::optional<std::string> interfaceName, channelText, hopText, dwellText, snaplenText, reportFdText,
        loadText;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option != "--simulate" && !withValue.contains(option)) {
            return CaptureFailure::invalid("Unknown option \"" + option + "\" for " + verb + "; " + kUsage);
        }
        // insert reports false for a name already in the set. This covers --simulate too, as the
        // test comes before the flag is handled.
        if (!seen.insert(option).second)
            return CaptureFailure::invalid("The option " + option + " is given twice.");
        if (option == "--simulate") {
            command.simulate = true;
            continue;
        }
        if (i + 1 >= arguments.size())
            return CaptureFailure::invalid("The option " + option + " needs a value.");
        // The next argument is taken as the value whatever it looks like, and the index moves past
        // it so that it is not read as an option.
        const std::string& value = arguments[++i];
        if (option == "--interface") interfaceName = value;
        if (option == "--channel") channelText = value;
        if (option == "--hop") hopText = value;
        if (option == "--dwell") dwellText = value;
        if (option == "--snaplen") snaplenText = value;
        if (option == "--report-fd") reportFdText = value;
        if (option == "--simulate-load") loadText = value;
    }
    // Only --simulate can have been accepted for list, so none of the checks below apply to it.
    if (!capture) return Command{ListCommand{command.simulate}};

    if (reportFdText) {
        const auto fd = parseNumber(*reportFdText);
        // Descriptors 0 to 2 are the standard streams, and standard output carries the capture
        // itself.
        if (!fd || *fd < 3 || *fd > 1023) {
            return CaptureFailure::invalid("The report descriptor \"" + *reportFdText +
                                           "\" is not 3 to 1023.");
        }
        // F_GETFD only reads the descriptor's flags, so it tests that the number is open without
        // changing anything.
        if (::fcntl(static_cast<int>(*fd), F_GETFD) < 0) {
            return CaptureFailure::invalid("The report descriptor " + *reportFdText + " is not open.");
        }
        command.reportFd = static_cast<int>(*fd);
    }
    if (!interfaceName)
        return CaptureFailure::invalid(std::string("capture needs --interface NAME; ") + kUsage);
    if (!isValidInterfaceName(*interfaceName)) {
        return CaptureFailure::invalid("\"" + *interfaceName +
                                       "\" cannot name a network interface: it needs 1 to 15 bytes without "
                                       "white space, '/' or ':', and is not \".\" or \"..\".");
    }
    command.interfaceName = *interfaceName;
    // Giving neither is allowed and leaves both the channel and the hop list unset.
    if (channelText && hopText) return CaptureFailure::invalid("--channel and --hop exclude each other.");
    if (channelText) {
        command.channel = parseChannel(*channelText);
        if (!command.channel) {
            return CaptureFailure::invalid("\"" + *channelText +
                                           "\" is not a channel: expected NUMBER/BAND/WIDTH with band 1 to 3 "
                                           "and width 1 to 4.");
        }
    }
    if (hopText) {
        // Entries keep their order and repeats, and one bad entry fails the whole command. As
        // split returns at least one part, a hop list that passes is never empty.
        for (const std::string& entry : split(*hopText, ',')) {
            const std::optional<WiFiChannel> channel = parseChannel(entry);
            if (!channel) {
                return CaptureFailure::invalid(
                    "\"" + entry +
                    "\" in --hop is not a channel: expected NUMBER/BAND/WIDTH with band "
                    "1 to 3 and width 1 to 4.");
            }
            command.hop.push_back(*channel);
        }
        if (!dwellText) return CaptureFailure::invalid("--hop needs --dwell MS.");
    }
    if (dwellText) {
        // Together with the check above, this makes --hop and --dwell come as a pair or not at
        // all.
        if (!hopText) return CaptureFailure::invalid("--dwell only goes with --hop.");
        const auto dwell = parseNumber(*dwellText);
        if (!dwell || *dwell < 100 || *dwell > 60000) {
            return CaptureFailure::invalid("The dwell time \"" + *dwellText + "\" is not 100 to 60000 ms.");
        }
        command.dwellMilliseconds = static_cast<int>(*dwell);
    }
    if (snaplenText) {
        const auto snaplen = parseNumber(*snaplenText);
        if (!snaplen || *snaplen < 64 || *snaplen > 262144) {
            return CaptureFailure::invalid("The snapshot length \"" + *snaplenText +
                                           "\" is not 64 to 262144 bytes.");
        }
        command.snaplen = static_cast<int>(*snaplen);
    }
    if (loadText) {
        // The flag is tested after the first pass, so --simulate may also follow --simulate-load.
        if (!command.simulate) return CaptureFailure::invalid("--simulate-load only goes with --simulate.");
        const auto load = parseNumber(*loadText);
        if (!load || *load < 1 || *load > 1000000) {
            return CaptureFailure::invalid("The simulated load \"" + *loadText +
                                           "\" is not 1 to 1000000 frames per second.");
        }
        command.simulateLoad = static_cast<int>(*load);
    }
    // Options that were not given leave the defaults of CaptureCommand in place.
    return Command{command};
}

}  // namespace pallex::capturehelper
