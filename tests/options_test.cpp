// The option scanners and options_parse, in process: letters, arguments, where
// the scanner stops, and the settings that a command line gives.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/options.h"
#include "host/host.h"
#include "inprocess.h"

namespace {

using kt::Vector;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Checks how command-line words become option letters, arguments and names, and then how these
// become settings. The scanner tests call option_next with this table, where a colon marks a
// letter that takes an argument, and compare the steps it gives. The parse tests go through
// OptionsParse::parse, which fills a new CommandLine for each call, copies its settings and
// catches an exit. The long-name test parses two spellings of one command and compares them as
// text through settings_text.
constexpr const char letters[] = "a:b:BcdDf:hikmMopqstT:vxXzZ01234567";

// One letter given by a scanner, with its argument ("" for none).
struct Step {
    int letter;
    std::string argument;
    bool operator==(const Step&) const = default;
};

constexpr int N = option_name;

// gtest uses this to print steps when a comparison fails. It is found through the namespace of
// Step, so it has to stay beside that type. The code for a name is spelled out instead of being
// cast to a character.
std::ostream& operator<<(std::ostream& out, const Step& step) {
    std::string letter = step.letter < 0 ? "-1" : step.letter == N ? "name" : std::string(1, char(step.letter));
    return out << '{' << letter << ", \""
               << step.argument << "\"}";
}

// Runs the scanners over the words until they give -1 (or an error), as options_parse would.
std::vector<Step> scan(OptionScanner& scanner, Vector& words) {
    std::vector<Step> steps;
    // The bound keeps a scanner that never reaches its end from hanging the test; the result would
    // then be 20 steps that match no case.
    for (int guard = 0; guard < 20; ++guard) {
        int letter = option_next(scanner, words.count(), words.data(), letters);
        // A letter without an argument leaves a null pointer, which must not be made into a
        // string, so it is recorded as empty text.
        steps.push_back({letter, scanner.argument ? scanner.argument : ""});
        if (letter == -1 || letter == '?') break;
    }
    return steps;
}

struct ScanCase {
    Vector words;
    std::vector<Step> steps;
    int index;  // the scanner's index after the last step
};

TEST(OptionScanners, BothSyntaxesGiveTheLettersTheirArgumentsAndTheFirstName) {
    // Key letters take their arguments from the following words in the order of the letters: `bf
    // 20 arc` gives b the 20 and f the `arc`. An argument is taken even if it starts with a dash,
    // as in `-f -cv`. A lone `-` is a name, and only the first `--` is dropped, so a second one is
    // a name. In each case the index ends at the number of words.
    ScanCase cases[] = {
        {Vector{"kofer", "fcv", "arcname", "file1", "file2"},
         {{'f', "arcname"}, {'c', ""}, {'v', ""}, {N, "file1"}, {N, "file2"}, {-1, ""}},
         5},
        {Vector{"kofer", "bf", "20", "arc"}, {{'b', "20"}, {'f', "arc"}, {-1, ""}}, 4},
        // After the key letters and their arguments, options and names come in any order,
        // as GNU tar reads them; "--" makes every word after it a name.
        {Vector{"kofer", "tf", "a.tar", "-v"}, {{'t', ""}, {'f', "a.tar"}, {'v', ""}, {-1, ""}}, 4},
        {Vector{"kofer", "xf", "a.tar", "-b", "20"}, {{'x', ""}, {'f', "a.tar"}, {'b', "20"}, {-1, ""}}, 5},
        {Vector{"kofer", "cf", "a.tar", "-b7", "-vh", "x"},
         {{'c', ""}, {'f', "a.tar"}, {'b', "7"}, {'v', ""}, {'h', ""}, {N, "x"}, {-1, ""}},
         6},
        {Vector{"kofer", "tf", "a.tar", "--", "-v"}, {{'t', ""}, {'f', "a.tar"}, {N, "-v"}, {-1, ""}}, 5},
        {Vector{"kofer", "tf", "a.tar", "x", "-v"}, {{'t', ""}, {'f', "a.tar"}, {N, "x"}, {'v', ""}, {-1, ""}}, 5},
        {Vector{"kofer", "tf", "a.tar", "-", "-v"}, {{'t', ""}, {'f', "a.tar"}, {N, "-"}, {'v', ""}, {-1, ""}}, 5},
        {Vector{"kofer", "c", "-f", "a.tar", "x"}, {{'c', ""}, {'f', "a.tar"}, {N, "x"}, {-1, ""}}, 5},
        {Vector{"kofer", "-f", "arcname", "-cv", "file1"},
         {{'f', "arcname"}, {'c', ""}, {'v', ""}, {N, "file1"}, {-1, ""}},
         5},
        {Vector{"kofer", "-farcname", "-cv", "file1"}, {{'f', "arcname"}, {'c', ""}, {'v', ""}, {N, "file1"}, {-1, ""}},
         4},
        {Vector{"kofer", "-cvf", "arcname", "file1"}, {{'c', ""}, {'v', ""}, {'f', "arcname"}, {N, "file1"}, {-1, ""}},
         4},
        {Vector{"kofer", "-f", "-cv"}, {{'f', "-cv"}, {-1, ""}}, 3},
        {Vector{"kofer", "-c", "file1", "-v"}, {{'c', ""}, {N, "file1"}, {'v', ""}, {-1, ""}}, 4},
        {Vector{"kofer", "-c", "-", "x"}, {{'c', ""}, {N, "-"}, {N, "x"}, {-1, ""}}, 4},
        {Vector{"kofer", "-c", "--", "-v", "--"}, {{'c', ""}, {N, "-v"}, {N, "--"}, {-1, ""}}, 5},
        {Vector{"kofer", "-c7", "x"}, {{'c', ""}, {'7', ""}, {N, "x"}, {-1, ""}}, 3},
        {Vector{"kofer"}, {{-1, ""}, {-1, ""}}, 1},
        {Vector{"kofer", ""}, {{-1, ""}}, 2},
    };
    for (ScanCase& c : cases) {
        OptionScanner scanner;
        std::vector<Step> steps = scan(scanner, c.words);
        // With the program name alone, the scanner is asked once more after its end: it has to
        // give -1 again and leave the index at 1. That is why this case lists two end steps.
        if (c.words.count() == 1) steps.push_back({option_next(scanner, 1, c.words.data(), letters), ""});
        EXPECT_EQ(steps, c.steps) << c.words.texts[c.words.count() - 1];
        EXPECT_EQ(scanner.index, c.index) << c.words.texts[c.words.count() - 1];
    }
}

struct ErrorCase {
    Vector words;
    std::string message;
};

TEST(OptionScanners, ReportErrorsWithEntryZeroAndGiveQuestionMark) {
    // The two syntaxes word their errors differently: key letters say `unknown option` and
    // `argument missing`, dash words use the phrases known from getopt. A colon is refused as a
    // letter although it occurs in the table, where it is only a mark.
    ErrorCase cases[] = {
        {Vector{"kofer", "t8"}, "kofer: unknown option 8\n"},
        {Vector{"kofer", "t:"}, "kofer: unknown option :\n"},
        {Vector{"kofer", "tf"}, "kofer: f argument missing\n"},
        {Vector{"prog", "-t8"}, "prog: illegal option -- 8\n"},
        {Vector{"kofer", "-:"}, "kofer: illegal option -- :\n"},
        {Vector{"kofer", "-tf"}, "kofer: option requires an argument -- f\n"},
        // Dash words after the key letters are read, and their errors said, as in the dash form.
        {Vector{"kofer", "tf", "a.tar", "-Q"}, "kofer: illegal option -- Q\n"},
        {Vector{"kofer", "tf", "a.tar", "-b"}, "kofer: option requires an argument -- b\n"},
    };
    for (ErrorCase& c : cases) {
        OptionScanner scanner;
        CaptureStderr();
        std::vector<Step> steps = scan(scanner, c.words);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        EXPECT_EQ(steps.back().letter, '?') << c.message;
    }
}

class OptionsParse : public kt::InProcessTest {
protected:
    // Parses the words in a new command-line value; gives the exit code when parsing ended
    // the program, else -1. `options` is what the parse filled.
    int parse(Vector words) {
        // The words are kept in a member because parsed settings may point into them. Replacing
        // `parsed` and `line` ends the life of what an earlier parse left, so read a result before
        // parsing again.
        parsed = std::move(words);
        line = std::make_unique<CommandLine>();
        CaptureStderr();
        int code = -1;
        // In process an exit arrives as an exception carrying its code. Catching it here lets the
        // lines below run on both paths, so the settings are copied and the stderr capture is
        // closed before the next one starts.
        try {
            options_parse(*line, parsed.count(), parsed.data());
        } catch (const kt::ExitCalled& exit) {
            code = exit.code;
        }
        options = line->options;
        errors = GetCapturedStderr();
        return code;
    }
    void TearDown() override {
        // The environment belongs to the whole process, so a TAPE left set would change the
        // default archive name in later tests.
        unsetenv("TAPE");
        kt::InProcessTest::TearDown();
    }
    Vector parsed{};
    std::unique_ptr<CommandLine> line;  // the archive name may point into it
    Options options;
    std::string errors;
};

TEST_F(OptionsParse, CountsLettersAndTakesTheLastOfRepeatedArguments) {
    // Flags count their uses, so `-ccDi` makes `opt_create` 2, while an option with an argument
    // keeps the last one: 40 replaces 10 and `two` replaces `one`.
    ASSERT_EQ(parse(Vector{"kofer", "-b", "10", "-b", "40", "-ccDi", "-f", "one", "-f", "two", "-vv"}), -1);
    EXPECT_EQ(options.blocking_factor, 40);
    EXPECT_EQ(options.blocking_factor * 512u, 40u * 512);
    EXPECT_EQ(options.opt_create, 2);
    EXPECT_EQ(options.opt_show_records, 1);
    EXPECT_EQ(options.opt_ignore_zeros, 1);
    EXPECT_EQ(options.opt_verbose, 2);
    EXPECT_STREQ(options.archive_name, "two");
    EXPECT_EQ(errors, "");

    // b comes before f in `tvbf`, so b takes `4` and f takes `arc`; the word left over is a
    // requested name.
    ASSERT_EQ(parse(Vector{"kofer", "tvbf", "4", "arc", "name"}), -1);
    EXPECT_EQ(options.opt_list, 1);
    EXPECT_EQ(options.opt_verbose, 1);
    EXPECT_EQ(options.blocking_factor, 4);
    EXPECT_EQ(options.blocking_factor * 512u, 2048u);
    EXPECT_STREQ(options.archive_name, "arc");
    ASSERT_EQ(line->names.size(), 1u);
    EXPECT_STREQ(line->names[0].text, "name");

    ASSERT_EQ(parse(Vector{"kofer", "-tsT", "list", "-BqXhdkmo"}), -1);
    EXPECT_EQ(options.opt_sorted_names, 1);
    ASSERT_EQ(line->names.size(), 1u);
    EXPECT_EQ(line->names[0].kind, NameItem::Kind::names_file);
    EXPECT_STREQ(line->names[0].text, "list");
    for (auto counter : {options.opt_reblock, options.opt_chunked, options.opt_follow, options.opt_compare,
                         options.opt_keep, options.opt_no_mtime, options.opt_old_format})
        EXPECT_EQ(counter, 1);
    EXPECT_EQ(options.opt_dos_names, 1);
    EXPECT_EQ(options.blocking_factor, 20) << "the default";
}

TEST_F(OptionsParse, TheArchiveNameComesFromTapeElseIsTheDefault) {
    struct Case {
        const char* tape;  // none: TAPE unset
        Vector words;
        const char* name;
    };
    // An empty TAPE counts as unset. A digit option replaces the last digit from 0 to 7 in the
    // name, so `dev1rmt0` with -4 becomes `dev1rmt4` and keeps its 1. In the last row -5 overrides
    // -2, -f overrides TAPE, and in `b0x9` the 9 is passed over, which makes the 0 a 5.
    Case cases[] = {
        {nullptr, Vector{"kofer", "-t"}, "/dev/rmt0"},
        {"", Vector{"kofer", "-t"}, "/dev/rmt0"},
        {"", Vector{"kofer", "-t2"}, "/dev/rmt2"},
        {"/dev/tape3", Vector{"kofer", "-t", "-5"}, "/dev/tape5"},
        {"/dev/tape3", Vector{"kofer", "-t"}, "/dev/tape3"},
        {nullptr, Vector{"kofer", "-tf", "dev1rmt0", "-4"}, "dev1rmt4"},  // only the last digit
        {nullptr, Vector{"kofer", "t7f", "arc0"}, "arc7"},
        {"tape1", Vector{"kofer", "-t", "-2", "-f", "b0x9", "-5"}, "b5x9"},  // after all options; 9 is no digit 0-7
    };
    for (Case& c : cases) {
        // Each row sets or clears TAPE itself, so that nothing carries over from the row before.
        if (c.tape)
            setenv("TAPE", c.tape, 1);
        else
            unsetenv("TAPE");
        ASSERT_EQ(parse(std::move(c.words)), -1) << errors;
        EXPECT_STREQ(options.archive_name, c.name);
    }
    EXPECT_STREQ(std::getenv("TAPE"), "tape1") << "the digit rule edits a copy, not the environment";
}

TEST_F(OptionsParse, ADigitWithoutADigitInTheNameEndsWithTheUsage) {
    setenv("TAPE", "archive.tar", 1);
    EXPECT_EQ(parse(Vector{"kofer", "-t5"}), 1);
    // The first message has 30 characters and the usage heading 22, line ends included, so 52
    // covers both and leaves the option list after them unchecked.
    EXPECT_EQ(errors.substr(0, 52), "Missing digit in archive name\nkofer: valid options:\n");
}

TEST_F(OptionsParse, CutOffIsNowLessWholeDays) {
    // The parse reads the clock at some moment between these two readings, so the cut-off can only
    // be checked as a range: one day is 86400 seconds before either end. With `-a0` nothing is
    // subtracted.
    std::int64_t before = host_time_now();
    ASSERT_EQ(parse(Vector{"kofer", "-a", "1", "-t"}), -1);
    std::int64_t after = host_time_now();
    EXPECT_GE(options.newer_than, before - 86400);
    EXPECT_LE(options.newer_than, after - 86400);
    ASSERT_EQ(parse(Vector{"kofer", "-a0", "-t"}), -1);
    EXPECT_GE(options.newer_than, before);
    EXPECT_LE(options.newer_than, host_time_now());
}

TEST_F(OptionsParse, BlockingFactorsFromOneTo32767AreAccepted) {
    struct Row {
        const char* text;
        std::uint32_t block_size;
    };
    // 127 and 128 lie on either side of 65536 bytes: 127 * 512 is 65024 and still fits in 16 bits,
    // 128 * 512 no longer does.
    for (Row row : {Row{"1", 512}, Row{"7", 3584}, Row{"127", 65024}, Row{"128", 65536},
                    Row{"32767", 16776704}}) {  // the last held in 32 bits
        ASSERT_EQ(parse(Vector{"kofer", "-b", row.text, "-t"}), -1) << row.text << errors;
        EXPECT_EQ(options.blocking_factor * 512u, row.block_size) << row.text;
    }
}

}  // namespace

namespace {

// Every setting of a parsed command line, as one text to compare.
std::string settings_text(const CommandLine& line, const Vector& words) {
    // Two command lines count as equal when these texts are equal, so a setting left out here
    // could differ without a test noticing. Add each new option to the list.
    const Options& o = line.options;
    std::string text;
    (void)words;
    // Names, directories and names files share one list and are written in its order, so a `-C`
    // that moved to another place would show up as a difference.
    for (const NameItem& item : line.names) {
        const char* kind = item.kind == NameItem::Kind::name ? "name=" : item.kind == NameItem::Kind::directory ? "C=" : "T=";
        text += kind + std::string(item.text) + (item.null_separated ? "(null) " : " ");
    }
    auto add = [&text](const char* name, long long value) { text += std::string(name) + "=" + std::to_string(value) + " "; };
    add("b", o.blocking_factor);
    add("B", o.opt_reblock);
    add("c", o.opt_create);
    add("D", o.opt_show_records);
    add("h", o.opt_follow);
    add("i", o.opt_ignore_zeros);
    add("k", o.opt_keep);
    add("m", o.opt_no_mtime);
    add("o", o.opt_old_format);
    add("O", o.opt_to_stdout);
    add("p", int(o.same_permissions));
    add("same-owner", int(o.same_owner));
    add("numeric-owner", o.opt_numeric_owner);
    // -1 stands for no format given, which keeps the default apart from the same format asked for
    // by name.
    add("format", o.format_given ? int(o.header_format) : -1);
    add("q", o.opt_dos_names);
    add("s", o.opt_sorted_names);
    add("t", o.opt_list);
    add("v", o.opt_verbose);
    add("x", o.opt_extract);
    add("X", o.opt_chunked);
    add("M", o.opt_manual);
    add("help", o.opt_help);
    add("version", o.opt_version);
    add("strip", o.strip_components);
    add("compression", int(o.compression));
    // The cut-off of -a is the time of the parse, a day's multiple before it.
    add("a-days", o.newer_than == no_cut_off ? -1 : (host_time_now() - o.newer_than + 43200) / 86400);
    add("ctime", o.newer_by_ctime);
    // The archive name may be null, and a string must not be built from a null pointer.
    text += std::string("f=") + (o.archive_name ? o.archive_name : "") + " ";
    for (const ExcludePattern& pattern : o.exclude_patterns) text += "exclude=" + pattern.text + " ";
    for (const ExcludeFile& file : o.exclude_files) text += std::string("exclude-from=") + file.name + " ";
    return text;
}

TEST_F(OptionsParse, EveryLongNameGivesTheSettingsOfItsLetter) {
    struct Row {
        std::vector<std::string> letters;
        std::vector<std::string> long_form;
    };
    // A shortened name must fit one option only: `--to-s` is long enough, while `--to` would also
    // fit `--touch`. In `xCf out a.tar` the C takes `out` and f takes `a.tar`, and after `--` the
    // word `-C` is a plain name on both sides.
    const Row rows[] = {
        {{"-c"}, {"--create"}},
        {{"-t"}, {"--list"}},
        {{"-x"}, {"--extract"}},
        {{"-x"}, {"--get"}},
        {{"-f", "a.tar"}, {"--file=a.tar"}},
        {{"-f", "a.tar"}, {"--file", "a.tar"}},
        {{"-v"}, {"--verbose"}},
        {{"-b", "7"}, {"--blocking-factor=7"}},
        {{"-B"}, {"--read-full-records"}},
        {{"-i"}, {"--ignore-zeros"}},
        {{"-k"}, {"--keep-old-files"}},
        {{"-m"}, {"--touch"}},
        {{"-p"}, {"--preserve-permissions"}},
        {{"-p"}, {"--same-permissions"}},
        {{"-T", "list"}, {"--files-from=list"}},
        {{"-s"}, {"--same-order"}},
        {{"-D"}, {"--block-number"}},
        {{"-h"}, {"--dereference"}},
        {{"-o"}, {"--old-format"}},
        {{"-q"}, {"--dos-names"}},
        {{"-a", "3"}, {"--newer-days=3"}},
        {{"-X"}, {"--chunked"}},
        {{"-M"}, {"--manual"}},
        {{"-C", "dir"}, {"--directory=dir"}},
        {{"-O"}, {"--to-stdout"}},
        {{"-z"}, {"--gzip"}},
        {{"-j"}, {"--bzip2"}},
        {{"-J"}, {"--xz"}},
        // Any prefix that names one option; a name given in full is itself even when it
        // begins another (--exclude, --exclude-from).
        {{"-c"}, {"--cr"}},
        {{"-O"}, {"--to-s"}},
        {{"-p"}, {"--pres"}},
        {{"-x"}, {"--extr"}},
        {{"-f", "a.tar"}, {"--file=a.tar"}},
        // Mixed with dash words and after the key letters and their arguments.
        {{"-cvf", "a.tar", "dir"}, {"-cv", "--file=a.tar", "dir"}},
        {{"-cvf", "a.tar", "dir"}, {"--verbose", "-cf", "a.tar", "dir"}},
        {{"cvf", "a.tar", "dir"}, {"cv", "--file", "a.tar", "dir"}},
        {{"xCf", "out", "a.tar", "--", "-C"}, {"xf", "a.tar", "--directory", "out", "--", "-C"}},
        // Dash words after the key letters and their arguments, as in the dash form.
        {{"xCf", "out", "a.tar", "name"}, {"xf", "a.tar", "-C", "out", "name"}},
        {{"-tvf", "a.tar"}, {"tf", "a.tar", "-v"}},
        {{"-cvOb", "7", "-f", "a.tar", "d"}, {"cf", "a.tar", "-vO", "-b7", "d"}},
        {{"-cvvf", "a.tar", "-C", "dir", "x"}, {"cf", "a.tar", "-C", "dir", "--verbose", "-v", "x"}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> with_letters{"kofer"}, with_names{"kofer"};
        with_letters.insert(with_letters.end(), row.letters.begin(), row.letters.end());
        with_names.insert(with_names.end(), row.long_form.begin(), row.long_form.end());
        ASSERT_EQ(parse(Vector(with_letters)), -1) << row.letters[0] << errors;
        // Taken before the second parse, which replaces `line` and `parsed`. The clock may move on
        // between the two, so the text holds the -a cut-off in rounded days: for 3 days and one
        // second, (259201 + 43200) / 86400 is still 3.
        std::string expected = settings_text(*line, parsed);
        ASSERT_EQ(parse(Vector(with_names)), -1) << row.long_form[0] << errors;
        EXPECT_EQ(settings_text(*line, parsed), expected) << row.long_form[0];
    }
}

TEST_F(OptionsParse, LongOnlyOptionsAreRecorded) {
    ASSERT_EQ(parse(Vector{"kofer", "-x", "--exclude=*.o", "--exclude", ".git", "--exclude-from=list",
                           "--strip-components=2", "--directory=a", "-C", "b"}),
              -1)
        << errors;
    std::vector<std::string> patterns;
    for (const ExcludePattern& pattern : options.exclude_patterns) patterns.push_back(pattern.text);
    EXPECT_EQ(patterns, (std::vector<std::string>{"*.o", ".git"}));
    ASSERT_EQ(options.exclude_files.size(), 1u);
    EXPECT_STREQ(options.exclude_files[0].name, "list");
    EXPECT_EQ(options.strip_components, 2);
    // `--directory` and `-C` are not settings of which the last wins; each adds its own item to
    // the names.
    ASSERT_EQ(line->names.size(), 2u);
    EXPECT_STREQ(line->names[0].text, "a") << "each -C in its place";
    EXPECT_STREQ(line->names[1].text, "b");
    ASSERT_EQ(parse(Vector{"kofer", "-c", "--zs"}), -1) << errors;
    EXPECT_EQ(options.compression, Compression::zstd);
}

TEST_F(OptionsParse, ManualHelpAndVersionStopTheParseForTheDriver) {
    struct Row {
        Vector words;
        // A pointer to a member lets each row say which field of the settings it expects to be
        // set.
        std::uint8_t Options::*flag;
    };
    // Parsing stops at the option itself, so the unknown `-Q` and `--nonsense` after it raise no
    // error. It returns normally instead of exiting, which is why -1 is expected, and the caller
    // finds the request in the flag. `--vers` is cut as short as it can be, since `--ver` also
    // begins `--verbose`.
    Row rows[] = {
        {Vector{"kofer", "-xM", "-Q"}, &Options::opt_manual},
        {Vector{"kofer", "-t5", "-M"}, &Options::opt_manual},  // no digit rule: the manual comes first
        {Vector{"kofer", "--help", "--nonsense"}, &Options::opt_help},
        {Vector{"kofer", "-c", "--vers"}, &Options::opt_version},
    };
    for (Row& row : rows) {
        // This name has no digit, so `-t5` alone would end with the usage and code 1; the row with
        // `-M` shows that this check is not reached.
        setenv("TAPE", "archive.tar", 1);
        ASSERT_EQ(parse(std::move(row.words)), -1) << errors;
        EXPECT_EQ(options.*row.flag, 1);
        EXPECT_EQ(errors, "");
    }
}

}  // namespace
