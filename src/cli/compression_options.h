// --options, as bsdtar spells it: the compression level of the archive created.
#pragma once

#include "run/settings.h"

// Reads one --options argument: a comma-separated list of `[FORMAT:]compression-level=N`.
// Any other keyword, format name or number is a usage error.
void compression_options_read(Options& options, const char* list);
// Once the whole command line is read: a level needs an archive created with a compression
// that takes it, named as in --options (when a FORMAT is given), and in the range its library
// takes. Refused otherwise, as a usage error.
void compression_level_settle(const Options& options);
