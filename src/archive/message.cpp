// The prefix of diagnostics and listing lines.
#include "archive/message.h"

#include "archive/buffer.h"
#include "host/host.h"

void message_prefix(std::FILE* stream, const char* label, bool numbered, std::int64_t record) {
    // Diagnostics keep their place among the lines already written on standard output.
    if (stream == stderr) std::fflush(stdout);
    if (!numbered) {
        if (label) std::fprintf(stream, "%s: ", label);
        return;
    }
    if (label) std::fprintf(stream, "%s ", label);
    char text[32];
    std::snprintf(text, sizeof text, "rec %lld: ", static_cast<long long>(record));
    std::fprintf(stream, "%-13s", text);
}

void record_prefix(std::FILE* stream, const char* label, const Archive& archive) {
    message_prefix(stream, label, archive.settings.show_records, current_record_number(archive));
}

void diagnostic_prefix(const Archive& archive) { record_prefix(stderr, program_name, archive); }

void diagnostic_prefix(const Report& report) { entry_prefix(stderr, program_name, report); }
