// The status headers give a file under --mtime, --owner, --group and --mode.
#include "create/header_overrides.h"

// Puts the time, owner, group and mode given by the options into a file's status; a field with no
// option keeps its value.
bool header_overrides_given(const Options& options) {
    return options.mtime || options.owner.id_given || options.group.id_given || !options.mode_changes.empty();
}

void header_overrides_apply(const Options& options, unsigned mask, FileStatus& status) {
    if (const auto& mtime = options.mtime) {
        bool later = status.mtime > mtime->seconds ||
                     (status.mtime == mtime->seconds && status.mtime_nanoseconds > mtime->nanoseconds);
        // Clamping only lowers a time: with a limit of 100 s and 0 ns, 100 s and 5 ns becomes the
        // limit, while 99 s stays.
        if (!options.opt_clamp_mtime || later) {
            status.mtime = mtime->seconds;
            status.mtime_nanoseconds = mtime->nanoseconds;
        }
    }
    if (options.owner.id_given) status.uid = options.owner.id;
    if (options.group.id_given) status.gid = options.group.id;
    if (!options.mode_changes.empty()) {
        bool directory = (status.mode & type_mask) == type_directory;
        std::uint16_t bits = mode_changes_apply(options.mode_changes, status.mode, directory, std::uint16_t(mask));
        // The type bits are carried over from the old mode, as the changes are worked out for the
        // other bits.
        status.mode = std::uint16_t((status.mode & type_mask) | bits);
    }
}
