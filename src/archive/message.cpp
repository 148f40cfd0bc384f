// The prefix of diagnostics and listing lines.
#include "archive/message.h"

#include "archive/buffer.h"
#include "run/settings.h"

namespace {
std::int64_t entry_record = 0;  // header record of the entry being handled
}

void message_entry_record(std::int64_t record) { entry_record = record; }

void message_prefix(std::FILE* stream, const char* label, bool use_saved) {
    // Diagnostics keep their place among the lines already written on standard output.
    if (stream == stderr) std::fflush(stdout);
    if (!options.opt_show_records) {
        if (label) std::fprintf(stream, "%s: ", label);
        return;
    }
    if (label) std::fprintf(stream, "%s ", label);
    long long number = use_saved ? entry_record : current_record_number();
    char text[32];
    std::snprintf(text, sizeof text, "rec %lld: ", number);
    std::fprintf(stream, "%-13s", text);
}
