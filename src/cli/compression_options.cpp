// --options=[FORMAT:]compression-level=N. GNU tar has no way to give a level but through a
// program of -I; bsdtar's --options is the one spelling a peer has, and a line written for
// bsdtar then works here. Only the level is known: any other keyword is refused rather than
// ignored.
#include "cli/compression_options.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "archive/codec.h"
#include "cli/options.h"
#include "host/host.h"

namespace {

// Never returns, so callers need no else: code after a refused case can rely on the case not
// holding.
[[noreturn]] void refuse(const std::string& message) {
    std::string room;
    host_diag("kofer: %s\n", host_shown(message.c_str(), room));
    usage_print();
    host_exit(exit_usage);
}

// An optional '-' and decimal digits, the whole word, within an int.
bool level_read(std::string_view text, int& level) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    // A lone "-" is empty by now and fails here. Nine digits at most, leading zeros included, give
    // 999999999, so neither the sum below nor its negation can overflow an int.
    if (text.empty() || text.size() > 9) return false;
    level = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        level = level * 10 + (c - '0');
    }
    if (negative) level = -level;
    return true;
}

void option_read(Options& o, std::string_view item) {
    std::size_t equals = item.find('=');
    std::string_view keyword = item.substr(0, equals);
    // Copied before the prefix is cut off, so that the refusal quotes the keyword with its format
    // as typed.
    std::string spelt(keyword);
    Compression format = Compression::none;
    if (std::size_t colon = keyword.find(':'); colon != std::string_view::npos) {
        std::string_view name = keyword.substr(0, colon);
        format = compression_named(name);
        if (format == Compression::none) refuse("Unknown module name: `" + std::string(name) + "'");
        keyword.remove_prefix(colon + 1);
    }
    if (keyword != "compression-level") refuse("Undefined option: `" + spelt + "'");
    // Must come before the value is cut out: npos + 1 wraps to 0, and the whole item would be
    // taken as the value.
    if (equals == std::string_view::npos) refuse("--options: compression-level needs a value: compression-level=N");
    int level = 0;
    std::string_view value = item.substr(equals + 1);
    if (!level_read(value, level)) refuse("invalid compression level: " + std::string(value));
    // Level and format are set together, so a later item replaces both: after
    // "F:compression-level=3,compression-level=5" the level is 5 and bound to no format.
    o.compression_level = level;
    o.level_format = format;
}

}  // namespace

// Empty items are skipped, so stray commas do no harm. `list` must not be null.
void compression_options_read(Options& o, const char* list) {
    std::string_view rest(list);
    for (;;) {
        std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        if (!item.empty()) option_read(o, item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

// To be called once all options are read, since it weighs the level against the final operation
// and compression, whatever their order on the command line.
void compression_level_settle(const Options& o) {
    if (!o.compression_level) return;
    if (!o.opt_create) refuse("--options: a compression level is for creating an archive");
    if (o.compress_program) refuse("--options: the program of -I takes its level on its own command line");
    if (o.compression == Compression::none)
        refuse("--options: a compression level needs a compression (-z, -j, -J, --zstd, --lzma, --lzip, --lzop, --lz4)");
    std::string name(compression_name(o.compression));
    if (o.level_format != Compression::none && o.level_format != o.compression)
        refuse("Unknown module name: `" + std::string(compression_name(o.level_format)) + "'");
    CompressionLevels levels = compression_levels(o.compression);
    // A lowest above the highest marks a format without levels. Tested first, or the range message
    // would print that reversed pair.
    if (levels.lowest > levels.highest) refuse(name + " takes no compression level");
    int level = *o.compression_level;
    if (level < levels.lowest || level > levels.highest)
        refuse(name + " compression level " + std::to_string(level) + " is out of range (" +
               std::to_string(levels.lowest) + " to " + std::to_string(levels.highest) + ")");
}
