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
#include "archive/rewrite.h"
#include "cli/manual.h"
#include "cli/options.h"
#include "create/create.h"
#include "create/removal.h"
#include "host/host.h"
#include "read/compare.h"
#include "read/extract.h"
#include "read/listing.h"
#include "run/exclude.h"
#include "run/in_place.h"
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

// -W reads the archive back from its start once it is written: refused, before anything is
// written, where that cannot be done.
void verify_possible(const Options& options) {
    if (!options.opt_verify) return;
    if (std::strcmp(options.archive_name, "-") == 0) in_place_refuse("verify", "standard output");
    if (options.compression != Compression::none || options.compress_program)
        in_place_refuse("verify", "a compressed archive");
    if (options.opt_chunked) in_place_refuse("verify", "a chunked archive");
    if (const char* unfit = in_place_unfit(host_path_kind(options.archive_name))) in_place_refuse("verify", unfit);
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

// The operation as GNU tar names it to the command of a checkpoint (TAR_SUBCOMMAND).
const char* operation_word(const Options& o) {
    if (o.opt_create) return "-c";
    if (o.opt_extract) return "-x";
    if (o.opt_append) return "-r";
    if (o.opt_update) return "-u";
    if (o.opt_concatenate) return "-A";
    if (o.opt_delete) return "--delete";
    if (o.opt_compare) return "-d";
    return "-t";
}

// --remove-files: what went into the archive goes once it is whole, and under -W only when
// reading it back found it as the files are (`verify_clean`).
void removals_settle(Removals& removals, Report& report, bool verify_clean) {
    if (!verify_clean) {
        host_diag("kofer: the archive does not verify; no file removed\n");
        return;
    }
    removals_apply(removals, report);
}

// Runs the one operation asked for, then what -W and --remove-files do after it.
void operation_run(const Options& options, NameSource& names, Report& report) {
    NamePlaces places;  // -W: where the names written were looked up
    NamePlaces* verified = options.opt_verify ? &places : nullptr;
    Removals removals;  // --remove-files: what went in
    Removals* removing = options.remove_files ? &removals : nullptr;
    if (options.opt_create) {
        verify_possible(options);
        create_archive(options, names, report, verified, removing);
    } else if (options.opt_append || options.opt_update) {
        append_files(options, names, report, options.opt_update != 0, verified, removing);
    } else if (options.opt_concatenate) {
        concatenate_archives(options, names, report);
    } else if (options.opt_delete) {
        delete_members(options, names, report);
    } else if (options.opt_compare) {
        compare_archive(options, names, report);
    } else if (options.opt_extract) {
        extract_archive(options, names, report);
    } else {
        list_archive(options, names, report);
    }
    long failures = report.failures, differences = report.differences;
    if (verified) verify_archive(options, report, places);
    bool verify_clean = report.failures == failures && report.differences == differences;
    if (removing) removals_settle(removals, report, verify_clean);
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
    bool compare = options.opt_compare != 0;
    bool append = options.opt_append != 0;
    bool update = options.opt_update != 0;
    bool concatenate = options.opt_concatenate != 0;
    bool remove = options.opt_delete != 0;
    int operations = int(create) + int(extract) + int(list) + int(compare) + int(append) + int(update) +
                     int(concatenate) + int(remove);
    if (operations != 1) usage_error("kofer: you must specify exactly one of the M, A, c, d, r, t, u, x, or --delete options\n");
    if (options.opt_to_stdout && !extract) usage_error("kofer: -O goes with -x only\n");
    if (options.opt_verify && !(create || append || update)) usage_error("kofer: -W goes with -c, -r or -u only\n");
    if (options.opt_chunked && (compare || append || update || concatenate || remove))
        usage_error("kofer: -X goes with -c only\n");
    std::string archive_path;  // the archive's name from where kofer started, once -C moves away
    if (directories_given(line)) archive_name_settle(options, archive_path);
    // What adds files to the archive enters each -C where it stands among the names;
    // reading works in the one they lead to.
    name_source_directories(names, create || append || update);
    RunWatch watch;
    options.watch = &watch;
    watch_start(watch, options, operation_word(options), !(extract || list || compare), stdout);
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
    operation_run(options, names, report);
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
    host_exit(report.failures != 0 ? exit_some_failed : report.differences != 0 ? exit_differ : exit_success);
}
