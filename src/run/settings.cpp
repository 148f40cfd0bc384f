// The run's settings.
#include "run/settings.h"

#include "archive/buffer.h"
#include "run/watch.h"
#include "host/host.h"

// The values go by position, so their order must match what ArchiveSettings expects.
ArchiveSettings archive_settings(const Options& settings) {
    return {settings.archive_name, settings.blocking_factor, settings.opt_reblock != 0, settings.opt_show_records != 0,
            settings.compression,
            settings.compression_level.value_or(compression_default_level(settings.compression)), !settings.archive_named, settings.opt_verbose != 0, settings.compress_program,
            watch_of(settings.watch)};
}

namespace {

// An explicit yes or no wins even for root; only unset asks host_superuser().
bool chosen(Choice choice) { return choice == Choice::unset ? host_superuser() : choice == Choice::yes; }

}  // namespace

bool same_permissions(const Options& options) { return chosen(options.same_permissions); }

bool same_owner(const Options& options) { return chosen(options.same_owner); }
