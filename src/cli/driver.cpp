// The driver: settles the argument vector, parses options, opens the name source and
// runs exactly one operation.
#include "cli/driver.h"

#include <cstdio>
#include <new>
#include <vector>

#include "archive/buffer.h"
#include "cli/options.h"
#include "create/create.h"
#include "host/host.h"
#include "read/extract.h"
#include "read/listing.h"
#include "run/name_source.h"
#include "run/state.h"

namespace {

std::vector<char*> environment_vector;  // the vector adopted under the '~' convention

// On a case-blind host every word that is not an option is taken in lower case, as the
// names it reaches are kept; elsewhere names are spelt as the user typed them.
void lower_case_arguments(int count, char** vector) {
    if (!host_naming.case_blind) return;
    for (int i = 0; i < count; ++i) {
        if (vector[i][0] == '-') continue;
        for (char* p = vector[i]; *p; ++p) *p = ascii_lower(*p);
    }
}

}  // namespace

// POSIX has no DOS command tail, so its check counts as passed: the convention is in
// effect exactly when the first environment string begins with '~'.
int arguments_from_environment(int& count, char**& vector, char** environment) {
    if (!environment || !environment[0] || environment[0][0] != '~') return -1;
    environment_vector.clear();
    for (char** e = environment; *e && (*e)[0] == '~'; ++e) environment_vector.push_back(*e + 1);
    count = int(environment_vector.size());
    environment_vector.push_back(nullptr);
    vector = environment_vector.data();
    return 0;
}

void kofer_reset() {
    options_reset();
    host_reset();
}

namespace {

void run(int count, char** vector, char** environment, Report& report) {
    if (arguments_from_environment(count, vector, environment) != 0) lower_case_arguments(count, vector);
    options_parse(count, vector);
    NameSource names;
    name_source_open(names, count - option_index, vector + option_index,
                     options.opt_names_file ? options.names_file_name : nullptr);
    report.show_records = options.opt_show_records != 0;

    bool create = options.opt_create != 0;
    bool extract = options.opt_extract != 0;
    bool list = options.opt_list != 0;
    if (create && !extract && !list) {
        create_archive(options, names, report);
    } else if (!create && extract && !list) {
        extract_archive(options, names, report);
    } else if (!create && !extract && list) {
        list_archive(options, names, report);
    } else {
        host_diag("kofer: you must specify exactly one of the M, c, t, or x options\n");
        usage_print();
        host_exit(exit_usage);
    }
}

}  // namespace

void kofer_main(int count, char** vector, char** environment) {
    host_start();
    host_setup_streams();
    // Memory that runs out anywhere (a container, a string) ends the run here, as a
    // failed allocation of the block buffer or the name list does.
    Report report;
    try {
        run(count, vector, environment, report);
    } catch (const std::bad_alloc&) {
        out_of_core();
    }
    host_exit(report.failures == 0 ? exit_success : exit_some_failed);
}
