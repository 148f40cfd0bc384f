// The driver: settles the argument vector, parses options, opens the name source and
// runs exactly one operation.
#include "cli/driver.h"

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>
#include <new>
#include <string>
#include <vector>

#include "archive/buffer.h"
#include "cli/manual.h"
#include "cli/options.h"
#include "create/create.h"
#include "host/host.h"
#include "read/extract.h"
#include "read/listing.h"
#include "run/exclude.h"
#include "run/name_source.h"
#include "run/progress.h"
#include "run/state.h"
#include "run/watch.h"

namespace {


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
int arguments_from_environment(int& count, char**& vector, char** environment, std::vector<char*>& adopted) {
    if (!environment || !environment[0] || environment[0][0] != '~') return -1;
    adopted.clear();
    for (char** e = environment; *e && (*e)[0] == '~'; ++e) adopted.push_back(*e + 1);
    count = int(adopted.size());
    adopted.push_back(nullptr);
    vector = adopted.data();
    return 0;
}

namespace {

[[noreturn]] void usage_error(const char* message) {
    host_diag("%s", message);
    usage_print();
    host_exit(exit_usage);
}

// What -M, --help and --version ask for, in place of an operation.
void requests_answer(const Options& options) {
    if (options.opt_manual) {
        manual_print();
        host_exit(exit_success);
    }
    if (options.opt_help || options.opt_version) {
        if (options.opt_help)
            help_write(stdout);
        else
            version_write(stdout);
        host_exit(exit_success);
    }
}

// -C: the archive's name still means what it meant where kofer was started, so a
// relative one is made absolute before any directory is entered. `archive_path` keeps the
// name made absolute.
void archive_name_settle(Options& options, std::string& archive_path) {
    const char* name = options.archive_name;
    if (name[0] == '/' || std::strcmp(name, "-") == 0) return;
    if (!host_current_directory(archive_path)) {
        host_error_report(".");
        host_exit(exit_directory);
    }
    archive_path.append("/").append(name);
    options.archive_name = archive_path.data();
}

bool directories_given(const CommandLine& line) {
    for (const NameItem& item : line.names)
        if (item.kind == NameItem::Kind::directory) return true;
    return false;
}

// Creation's names, each with a handle of the directory it is taken in, for the progress
// line to size ahead; none when a names file gives names that can be read only once.
std::vector<std::pair<int, std::string>> trees_to_size(const CommandLine& line, const NameSource& names) {
    std::vector<std::pair<int, std::string>> trees;
    int here = host_open_directory(-1, ".");
    std::size_t directory = 0;
    for (const NameItem& item : line.names) {
        if (item.kind == NameItem::Kind::names_file) {
            for (auto& tree : trees) host_close(tree.first);
            trees.clear();
            break;
        }
        if (item.kind == NameItem::Kind::directory && directory < names.directories.size())
            here = names.directories[directory++];
        if (item.kind == NameItem::Kind::name && here >= 0) trees.emplace_back(::dup(here), item.text);
    }
    if (directory == 0 && here >= 0) host_close(here);
    std::erase_if(trees, [](const auto& tree) { return tree.first < 0; });
    return trees;
}

// --index-file: the listing and the -v lines go there.
std::FILE* index_open(const char* name) {
    std::FILE* file = std::fopen(name, "w");
    if (file) return file;
    host_diag("kofer: %s: %s\n", name, std::strerror(errno));
    host_exit(exit_names_file);
}

void run(int count, char** vector, char** environment, Report& report) {
    std::vector<char*> adopted;  // the vector adopted under the '~' convention
    if (arguments_from_environment(count, vector, environment, adopted) != 0) lower_case_arguments(count, vector);
    CommandLine line;
    options_parse(line, count, vector);
    Options& options = line.options;
    requests_answer(options);
    if (options.quoting != HostQuoting::kofer) host_quoting_style(options.quoting);
    // What extraction makes gets exactly the permission bits it asks for (the archive's).
    if (options.opt_extract && same_permissions(options)) host_set_mask(0);
    NameSource names;
    name_source_open(names, line.names);
    exclude_files_read(options);
    report.show_records = options.opt_show_records != 0;

    bool create = options.opt_create != 0;
    bool extract = options.opt_extract != 0;
    bool list = options.opt_list != 0;
    if (int(create) + int(extract) + int(list) != 1)
        usage_error("kofer: you must specify exactly one of the M, c, t, or x options\n");
    if (options.opt_to_stdout && !extract) usage_error("kofer: -O goes with -x only\n");
    std::string archive_path;  // the archive's name from where kofer started, once -C moves away
    if (directories_given(line)) archive_name_settle(options, archive_path);
    // Creation enters each -C where it stands among the names; reading works in the one
    // they lead to.
    name_source_directories(names, create);
    RunWatch watch;
    options.watch = &watch;
    watch_start(watch, options, create ? "-c" : extract ? "-x" : "-t", create, stdout);
    Progress progress;
    if (options.progress) progress_start(progress, watch, create ? trees_to_size(line, names) : decltype(trees_to_size(line, names)){});
    // Text lines written into an archive on standard output would corrupt it.
    if (options.index_file)
        report.listing = index_open(options.index_file);
    else
        report.listing = create && std::strcmp(options.archive_name, "-") == 0 ? stderr : stdout;
    watch.listing = report.listing;
    report.full_time = options.full_time;
    report.utc = options.utc;
    if (create)
        create_archive(options, names, report);
    else if (extract)
        extract_archive(options, names, report);
    else
        list_archive(options, names, report);
    watch_finish(watch);
    progress_stop(progress);
    if (options.index_file && std::fclose(report.listing) != 0) {
        host_error_report(options.index_file);
        host_exit(exit_archive);
    }
    report.listing = stdout;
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
