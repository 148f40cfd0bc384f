// Extended headers ('x') as creation writes them: records "LENGTH KEYWORD=VALUE\n", whose
// LENGTH counts the whole record, its own digits included, in a header of its own before
// the entry's, named as GNU tar names it (DIR/PaxHeaders/BASE).
#pragma once

#include <string>
#include <string_view>

#include "host/host.h"

struct Archive;

// Adds one record to `records`. The value may hold any bytes.
void pax_record_add(std::string& records, std::string_view keyword, std::string_view value);
// A name that stands in for `name` in a header whose records give the real one, as GNU tar
// spells it: the name's directory ("." for none), `middle`, its last component, cut to the
// header's field ("./PaxHeaders/NAME").
std::string pax_stand_in_name(std::string_view name, std::string_view middle);
// Writes the extended header holding `records` for the entry named `name`, whose status
// gives the header its time.
void pax_header_write(Archive& archive, std::string_view name, std::string_view records, const FileStatus& status);
