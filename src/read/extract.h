// Extraction (-x).
#pragma once

struct NameSource;
struct Options;
struct Report;

// Reads the archive and restores its selected entries; directories made open for their
// owner get their archived bits once the last entry has been restored.
void extract_archive(const Options& options, NameSource& names, Report& report);
