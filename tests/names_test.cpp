// Requested names: the directory rule, -s one name at a time, names files (-T, -T -)
// and the reports of names never found.
#include <optional>

#include "archive/message.h"
#include "cli/options.h"
#include "inprocess.h"
#include "read/names.h"
#include "run/name_source.h"
#include "run/state.h"

namespace {

using kt::Vector;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Checks which archive entries a list of requested names selects and which names are reported
// missing, first by direct calls, then by running the program on a small archive. In process,
// words go into `source`, `items` point at them, `source_value` is opened over the items and
// `names` is built last. The order in which a test asks about entries matters: a match marks a
// name as found, and with sorted names each question can change which name is held.
class NameList : public kt::InProcessTest {
protected:
    // Opens the words after the program name as the name source (after `names_file`,
    // when one is given).
    void names_from(Vector words, const char* names_file = nullptr) {
        // The words move into the member before any item is made, since the items keep bare
        // pointers to these texts. `names_file` is kept as a pointer too, so the caller's string
        // must outlive the list. Set `opt_sorted_names` before this call: the list takes it when
        // built.
        source = std::move(words);
        items.clear();
        if (names_file) items.push_back({NameItem::Kind::names_file, const_cast<char*>(names_file)});
        for (int i = 1; i < source.count(); ++i) items.push_back({NameItem::Kind::name, source.data()[i]});
        name_source_open(source_value, items);
        names.emplace(source_value, options.opt_sorted_names != 0);
    }
    // A new, empty list.
    void fresh_list() {
        names.reset();
        names.emplace(source_value, false);
    }
    ::NameList& list() { return *names; }
    std::string report() {
        CaptureStderr();
        names_report_missing(list(), run_report);
        return GetCapturedStderr();
    }
    Vector source{};
    std::vector<NameItem> items;
    Options options;  // the settings the list is made with
    NameSource source_value;
    // Inside this class plain `NameList` means the fixture, so the leading `::` is needed to reach
    // the program's type. It stays empty until names_from or fresh_list fills it, and list() must
    // not be called before.
    std::optional<::NameList> names;
    Report run_report;
};

TEST_F(NameList, ANameSelectsItselfAndWhatLiesBelowIt) {
    struct Case {
        const char* requested;
        const char* entry;
        int selected;
    };
    // An entry matches if it ends where the requested name ends or goes on there with a slash: in
    // `dirt` a `t` follows `dir`, so it is refused. Trailing slashes of the request do not count,
    // yet `//` still selects `/`. An empty name takes the empty entry but not `a`.
    const Case cases[] = {
        {"dir", "dir", 1},     {"dir", "dir/", 1},   {"dir", "dir/a", 1},   {"dir", "dir/sub/b", 1},
        {"dir", "dirt", 0},    {"dir", "dir.c", 0},  {"dir", "di", 0},      {"dir", "", 0},
        {"dir", "Dir/a", 0},   {"dir/", "dir/", 1},  {"dir/", "dir", 1},    {"dir/", "dir/a", 1},
        {"dir//", "dir/a", 1}, {"dir/", "dirt", 0},  {"/", "/", 1},         {"//", "/", 1},
        {"", "", 1},           {"", "a", 0},         {"a/b", "a/b/c", 1},   {"a/b", "a/bc", 0},
        {"\xe9t\xe9", "\xe9t\xe9/x", 1},
    };
    for (const Case& c : cases) {
        fresh_list();
        name_add(list(), c.requested);
        EXPECT_EQ(name_selected(list(), c.entry), c.selected) << '"' << c.requested << "\" and \"" << c.entry << '"';
    }
}

TEST_F(NameList, WithoutRequestedNamesEveryEntryIsSelectedAndNothingReported) {
    names_from(Vector{"kofer"});
    names_collect(list());
    EXPECT_EQ(name_selected(list(), "anything"), 1);
    EXPECT_EQ(name_selected(list(), ""), 1);
    EXPECT_EQ(report(), "");
    EXPECT_EQ(run_report.failures, 0);
}

TEST_F(NameList, OnlyTheFirstOfTwoEqualNamesIsEverFound) {
    names_from(Vector{"kofer", "a", "a", "b"});
    names_collect(list());
    // Both entries are credited to the first `a`; the second `a` stays unfound and is reported
    // beside `b`, hence two failures.
    EXPECT_EQ(name_selected(list(), "a"), 1);
    EXPECT_EQ(name_selected(list(), "a/x"), 1);
    EXPECT_EQ(report(), "kofer: a not found in the archive\nkofer: b not found in the archive\n");
    EXPECT_EQ(run_report.failures, 2);
}

TEST_F(NameList, SortedNamesAreTakenOneAtATimeAndAMissingOneBlocksTheRest) {
    options.opt_sorted_names = 1;
    names_from(Vector{"kofer", "a", "b", "c"});
    names_collect(list());
    EXPECT_EQ(name_selected(list(), "a"), 1);
    EXPECT_EQ(name_selected(list(), "x"), 0) << "b is loaded and does not match";
    EXPECT_EQ(name_selected(list(), "c"), 0) << "b is still held";
    // `b` is the name held by the list and `c` still waits in the source; the wording tells them
    // apart, `in the archive` against `in archive`.
    EXPECT_EQ(report(), "kofer: b not found in the archive\nkofer: c not found in archive\n");
    EXPECT_EQ(run_report.failures, 2);
}

TEST_F(NameList, AHeldNameKeepsSelectingWhatLiesBelowIt) {
    options.opt_sorted_names = 1;
    names_from(Vector{"kofer", "dir", "f"});
    names_collect(list());
    // `dir` stays held for as long as entries match it; `f` does not, and that makes the list take
    // its next name.
    for (const char* entry : {"dir", "dir/a", "dir/b", "f"}) EXPECT_EQ(name_selected(list(), entry), 1) << entry;
    EXPECT_EQ(name_selected(list(), "g"), 0) << "the last name stays held once the source is exhausted";
    EXPECT_EQ(name_selected(list(), "f"), 1);
    EXPECT_EQ(report(), "");
}

TEST_F(NameList, SortedNamesFromAFileAreReadOnlyAsTheyAreNeeded) {
    write_file("list", "a\nb\nc\n");
    options.opt_sorted_names = 1;
    // Kept in a variable because the item stores only the pointer; a temporary's text would be
    // gone after names_from.
    std::string list_file = path("list").string();
    names_from(Vector{"kofer"}, list_file.c_str());
    names_collect(list());
    EXPECT_EQ(name_selected(list(), "a"), 1);
    // This direct call takes `b` out of the source, so the list never sees it and the report names
    // only `c`.
    EXPECT_STREQ(name_source_next(source_value), "b") << "only the first line was read";
    EXPECT_EQ(report(), "kofer: c not found in archive\n");
}

class NamesFile : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Listings follow this order, whatever the order of the requested names. `dirt` is here to
        // show that a shared beginning alone selects nothing.
        write_file("a.tar", kt::archive_of({{.name = "dir/"}, {.name = "dir/a"}, {.name = "dirt"}, {.name = "x"},
                                            {.name = "last"}}));
    }
};

TEST_F(NamesFile, EachLineIsANameWithoutItsTrailingSlashes) {
    // Four lines give four names: `dir//` loses its slashes, `x` its carriage return, the empty
    // line becomes an empty name, and `last` counts without a line end.
    write_file("list", "dir//\nx\r\n\nlast");
    auto r = kofer({"-tf", "a.tar", "-T", "list"});
    EXPECT_EQ(r.out, "dir/\ndir/a\nx\nlast\n");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\nkofer:  not found in the archive\n") << "the empty line";
    EXPECT_EQ(r.code, 4);
}

TEST_F(NamesFile, DashTIsTheStandardInput) {
    kt::RunOptions in;
    in.input = "x\ndirt\n";
    auto r = kofer({"-tT", "-", "-f", "a.tar"}, in);
    EXPECT_EQ(r.out, "dirt\nx\n");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n");
    EXPECT_EQ(r.code, 0);
}

TEST_F(NamesFile, LongLinesComeInPiecesOfAHundredCharacters) {
    // The line end after a piece of exactly 100 characters ends that line; it is no name.
    write_file("list", std::string(100, 'p') + "\n" + std::string(150, 'q') + "\n");
    auto r = kofer({"-tf", "a.tar", "-T", "list"});
    // The 150 characters become two names, of 100 and 50, so two lines in the file give three
    // reports.
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n"
                     "kofer: " + std::string(100, 'p') + " not found in the archive\n"
                     "kofer: " + std::string(100, 'q') + " not found in the archive\n"
                     "kofer: " + std::string(50, 'q') + " not found in the archive\n");
    EXPECT_EQ(r.code, 4);
}

TEST_F(NamesFile, NamesFileErrorsEndTheProgram) {
    auto missing = kofer({"-tf", "a.tar", "-T", "nowhere"});
    EXPECT_EQ(missing.err, "kofer: nowhere: No such file or directory\n");
    EXPECT_EQ(missing.code, 2);
    // A names file that opens but cannot be read must not become an empty list,
    // which would select every entry.
    std::filesystem::create_directory(path("names.d"));
    auto unreadable = kofer({"-tf", "a.tar", "-T", "names.d"});
    EXPECT_EQ(unreadable.out, "");
    EXPECT_EQ(unreadable.err, "kofer: names.d: Is a directory\n");
    EXPECT_EQ(unreadable.code, 2);
}

TEST_F(NamesFile, RequestedNamesAreMatchedAndTheMissingReported) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int code;
    };
    const std::string bs = "kofer: blocksize = 20\n";
    // With -s the names must follow the archive's order. In the row with `zz`, that name is taken
    // when `dirt` does not match `dir`; it matches nothing, so `last` is never tried. In the last
    // row the warning shows all 110 characters, but the name is cut to 100, as its missing report
    // shows.
    const Case cases[] = {
        {{"-tf", "a.tar", "dir"}, "dir/\ndir/a\n", bs, 0},
        {{"-tf", "a.tar", "x", "dir/a"}, "dir/a\nx\n", bs, 0},
        {{"-tf", "a.tar", "dir/"}, "dir/\ndir/a\n", bs, 0},  // the directory and what lies below it
        {{"-tf", "a.tar", "di", "nothing"}, "",
         bs + "kofer: di not found in the archive\nkofer: nothing not found in the archive\n", 4},
        {{"-tsf", "a.tar", "dir", "x", "last"}, "dir/\ndir/a\nx\nlast\n", bs, 0},
        {{"-tDf", "a.tar", "zz"}, "", bs + "kofer: zz not found in the archive\n", 4},  // no record number
        {{"-tsf", "a.tar", "dir", "zz", "last"}, "dir/\ndir/a\n",
         bs + "kofer: zz not found in the archive\nkofer: last not found in archive\n", 4},
        {{"-tsf", "a.tar", std::string(110, 'l')}, "",
         // The name list is gathered before the archive is opened.
         "Argument name too long: " + std::string(110, 'l') + "\n" + bs + "kofer: " + std::string(100, 'l') +
             " not found in the archive\n", 4},
    };
    for (const Case& c : cases) {
        auto r = kofer(c.args);
        EXPECT_EQ(r.out, c.out) << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
        EXPECT_EQ(r.code, c.code) << c.args[2];
    }
}

}  // namespace
