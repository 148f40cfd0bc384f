// The run's settings.
#include "run/settings.h"

#include "archive/buffer.h"

ArchiveSettings archive_settings(const Options& settings) {
    return {settings.archive_name, settings.blocking_factor, settings.opt_reblock != 0, settings.opt_show_records != 0,
            settings.compression, !settings.archive_named, settings.opt_verbose != 0};
}
