// What the headers say of a file in place of its own status, as the options of
// reproducible archives ask: --mtime (with --clamp-mtime), --owner, --group and --mode.
#pragma once

#include "host/host.h"
#include "run/settings.h"

// Whether any of them was given.
bool header_overrides_given(const Options& options);

// The status the headers give the file: `status` with the options' time, owners and
// permission bits. `mask` is the file-creation mask, which --mode's clauses naming no
// users keep to, as chmod's do.
void header_overrides_apply(const Options& options, unsigned mask, FileStatus& status);
