// The command line as users type it: usage and mode errors, both option syntaxes,
// lower-casing, the '~' convention, the digit rule with TAPE, blocking factors.
#include "harness.h"

namespace {

using kt::Entry;
using kt::RunOptions;

// Runs the built program as a separate process and compares its standard output, standard error
// and exit code with exact text. The two strings here are shared by the error tests: a usage error
// prints one line of its own and then the whole option text, so a changed word in the program's
// help must be changed here too. One fixture gives its tests a small archive in a temporary
// directory, and most of them list that archive with different spellings of the command line. The
// other fixture wraps each run in a private mount namespace, because it deals with the archive
// name used when none is given.
const std::string usage =
    "kofer: valid options:\n"
    "-a N, --newer-days=N\tarchive only files modified in the last N days\n"
    "-A, --catenate\tappend other archives to the archive\n"
    "-b N, --blocking-factor=N\tblocking factor N (block size = Nx512 bytes)\n"
    "-B, --read-full-records\treblock as we read\n"
    "-c, --create\tcreate an archive\n"
    "-C DIR, --directory=DIR\tchange to directory DIR: when creating, for the names after it\n"
    "-d, --diff\tfind differences between the archive and the files\n"
    "--delete\tdelete the named members from the archive\n"
    "-D, --block-number\tdump record number within archive with each message\n"
    "-f F, --file=F\tread/write archive from file or device F\n"
    "-h, --dereference\tfollow symbolic links when creating\n"
    "-i, --ignore-zeros\tignore blocks of zeros in the archive, which normally mean EOF\n"
    "-k, --keep-old-files\tkeep existing files, don't overwrite them from the archive\n"
    "-m, --touch\tdon't extract file modified time\n"
    "-N DATE, --newer=DATE\tarchive only files modified or changed since DATE "
    "(2024-01-31, '2024-01-31 12:00 +01:00', @SECONDS, '2 days ago', or ./FILE for the time of FILE)\n"
    "-H FORMAT, --format=FORMAT\tcreate an archive of the given FORMAT: gnu, oldgnu, pax (or posix), ustar or v7\n"
    "--posix\tsame as --format=posix\n"
    "--pax-option=keyword[[:]=value][,...]\tcontrol the extended headers of --format=pax (delete=, exthdr.name=, ...)\n"
    "--sort=ORDER\tdirectory entries in ORDER when creating: none (as found), name or inode\n"
    "--mtime=DATE-OR-FILE\tset the modification time of added files from DATE-OR-FILE\n"
    "--clamp-mtime\tonly set the time when the file is more recent than what --mtime gives\n"
    "--owner=NAME\tforce NAME[:UID] as owner for added files\n"
    "--group=NAME\tforce NAME[:GID] as group for added files\n"
    "--mode=CHANGES\tforce (symbolic or octal) mode CHANGES for added files\n"
    "--one-file-system\tdo not enter directories on other file systems than the named one's\n"
    "-o, --old-format\twrite an old V7 format archive, rather than ANSI [draft 6] format\n"
    "-O, --to-stdout\textract the data of files to standard output\n"
    "-P, --absolute-names\tkeep leading '/' and '..' in names (unsafe when extracting)\n"
    "-p, --preserve-permissions\tdo extract all protection information\n"
    "--no-same-permissions\tapply the file-creation mask and drop set-id bits (the default unless root)\n"
    "--same-owner\tgive extracted files the archived owners (the default for root)\n"
    "--no-same-owner\textract files as your own (the default unless root)\n"
    "--numeric-owner\towners by number only, never by name\n"
    "-q, --dos-names\tattempt to mung UNIX names to DOS\n"
    "-r, --append\tappend files to the end of the archive\n"
    "-S, --sparse\tstore the holes of sparse files as holes\n"
    "-s, --same-order\tlist of names to extract is sorted to match the archive\n"
    "-t, --list\tlist a table of contents of an archive\n"
    "-T F, --files-from=F\tget names to extract or create from file F, in its place\n"
    "-u, --update\tappend only files newer than their copy in the archive\n"
    "-v, --verbose\tverbosely list what files we process\n"
    "-W, --verify\tverify the archive against the files after writing it\n"
    "-x, --extract\textract files from an archive\n"
    "-X, --chunked\thand the archive to the handoff program every 22 blocks\n"
    "-<0-7>\treplace last digit 0-7 found in archive name with the digit\n"
    "-z, --gzip\tcompressed with gzip (read: found by itself)\n"
    "-j, --bzip2\tcompressed with bzip2 (read: found by itself)\n"
    "-J, --xz\tcompressed with xz (read: found by itself)\n"
    "--zstd\tcompressed with zstd (read: found by itself)\n"
    "--lzip\tcompressed with lzip (read: found by itself)\n"
    "--lzma\tcompressed with lzma (read: found by itself)\n"
    "--lzop\tcompressed with lzop (read: found by itself)\n"
    "--lz4\tcompressed with lz4 (read: found by itself)\n"
    "-Z, --compress\tcompressed with compress (read: found by itself)\n"
    "--options=[FORMAT:]compression-level=N\tcompress at level N (gzip and bzip2 1-9, xz, lzma and lzip 0-9, "
    "zstd 1-19 and up to 22, lzop 1-9, lz4 1-12)\n"
    "-I PROG, --use-compress-program=PROG\tfilter the archive through PROG (PROG -d when reading), run by the shell\n"
    "--auto-compress\twhen creating, compress as the archive's suffix says (.gz, .bz2, .xz, .zst, ...)\n"
    "-U, --unlink-first\tremove each file before extracting over it\n"
    "--skip-old-files\tdon't replace existing files when extracting, silently skip over them\n"
    "--keep-newer-files\tdon't replace existing files that are newer than their archive copies\n"
    "--overwrite\toverwrite existing files in place when extracting\n"
    "--to-command=COMMAND\tpipe the data of each extracted file to COMMAND\n"
    "--remove-files\tremove files once they are in the archive\n"
    "--totals[=SIGNAL]\tprint the bytes written or read at the end (and on SIGNAL)\n"
    "--checkpoint[=N]\tdisplay progress messages every Nth block (default 10)\n"
    "--checkpoint-action=ACTION\tdo ACTION at each checkpoint: dot, echo, echo=TEXT, ttyout=TEXT, bell, sleep=N, exec=COMMAND, totals\n"
    "--progress\ta line of progress on standard error when it is a terminal\n"
    "--index-file=FILE\tsend verbose output to FILE\n"
    "--full-time\tprint file times in full\n"
    "--utc\tprint file modification times in UTC\n"
    "--quoting-style=STYLE\tquote names as STYLE: literal, shell, shell-always, c, c-maybe, escape, locale, clocale\n"
    "-M, --manual\twrite a copy of the manual page to standard output\n"
    "--exclude=PATTERN\tleave out names that match PATTERN\n"
    "--exclude-from=FILE\tleave out names that match a pattern of FILE, one a line\n"
    "--newer-mtime=DATE\tarchive only files modified since DATE\n"
    "--null\tthe files of -T after it end each name with NUL\n"
    "--no-null\tthe files of -T after it end names with lines\n"
    "--exclude-vcs\tleave out the files and directories of version control (.git, CVS ...)\n"
    "--exclude-caches\tleave out what a directory tagged by CACHEDIR.TAG holds, but the tag\n"
    "--exclude-caches-under\tleave out everything a directory tagged by CACHEDIR.TAG holds\n"
    "--exclude-caches-all\tleave out a directory tagged by CACHEDIR.TAG, with everything in it\n"
    "--exclude-tag=FILE\tleave out what a directory holding FILE holds, but FILE\n"
    "--exclude-tag-under=FILE\tleave out everything a directory holding FILE holds\n"
    "--exclude-tag-all=FILE\tleave out a directory holding FILE, with everything in it\n"
    "--no-recursion\ta directory named is itself only, not what lies below it\n"
    "--recursion\ta directory named takes what lies below it (default)\n"
    "--wildcards\tnames and patterns after it are shell patterns (default for --exclude)\n"
    "--no-wildcards\tnames and patterns after it are taken literally (default for names)\n"
    "--anchored\tnames and patterns after it match from the start only (default for names)\n"
    "--no-anchored\tnames and patterns after it match after any '/' too (default for --exclude)\n"
    "--ignore-case\tnames and patterns after it match in either case\n"
    "--no-ignore-case\tnames and patterns after it match in the case given (default)\n"
    "--wildcards-match-slash\tthe wildcards of names and patterns after it match '/' (default)\n"
    "--no-wildcards-match-slash\tthe wildcards of names and patterns after it stop at '/'\n"
    "--transform=EXPRESSION\trename members by sed's s/REGEX/REPLACEMENT/FLAGS\n"
    "--show-transformed-names\tshow names as --transform makes them\n"
    "--strip-components=N\tdrop N leading parts of each name when extracting\n"
    "--xattrs\tstore and restore extended attributes (capabilities too)\n"
    "--no-xattrs\tneither store nor restore them (the default)\n"
    "--xattrs-include=PATTERN\tonly the extended attributes that match PATTERN\n"
    "--xattrs-exclude=PATTERN\tleave out the extended attributes that match PATTERN\n"
    "--acls\tstore and restore access and default ACLs\n"
    "--no-acls\tneither store nor restore ACLs (the default)\n"
    "--selinux\tstore and restore SELinux labels\n"
    "--no-selinux\tneither store nor restore labels (the default)\n"
    "--help\twrite the help text to standard output\n"
    "--version\twrite the version of kofer to standard output\n";

// Expected whenever the operations given do not add up to exactly one. The tests look for it
// directly followed by the usage text, so it ends in its own newline.
const std::string mode_error = "kofer: you must specify exactly one of the M, A, c, d, r, t, u, x, or --delete options\n";

// Fixture whose archive holds names picked to be confused with one another: two that differ in
// case alone, a directory, and a member called -v that looks like an option. A test can therefore
// tell from the listing how a word on the command line was understood.
class CommandLine : public kt::TempDirTest {
protected:
    void SetUp() override {
        // The base set-up comes first because write_file puts a.tar into the directory that the
        // base class looks after.
        TempDirTest::SetUp();
        write_file("a.tar", kt::archive_of({{.name = "readme"}, {.name = "README"}, {.name = "dir/"}, {.name = "-v"}}));
    }
};

// An empty command line is treated as naming no operation, so it ends like the other mode errors:
// exit code 1, with the help on standard error and nothing on standard output.
TEST_F(CommandLine, WithoutArgumentsTheModeErrorAndTheUsageText) {
    auto r = kofer({});
    EXPECT_EQ(r.err, mode_error + usage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 1);
}

TEST_F(CommandLine, NoneOrMoreThanOneOperationIsTheModeError) {
    // Both ways of failing are mixed here. The words -v, vf and mf name no operation at all, while
    // the others name two or three, bundled as in -ct, spread over words as in -c -x, or with the
    // long --delete counted beside -t.
    const std::vector<std::vector<std::string>> cases = {
        {"-c", "-x", "-f", "a.tar"}, {"-ct", "-f", "a.tar"}, {"-xt", "-f", "a.tar"},
        {"-v", "-f", "a.tar"},       {"vf", "a.tar"},         {"-ctx", "-f", "a.tar"},
        {"mf", "a.tar"},  // M is the manual, m is not an operation
        {"-rd", "-f", "a.tar"},      {"-uA", "-f", "a.tar"},  {"-t", "--delete", "-f", "a.tar"},
        {"-cr", "-f", "a.tar"},
    };
    for (const auto& args : cases) {
        auto r = kofer(args);
        EXPECT_EQ(r.err, mode_error + usage) << args[0];
        EXPECT_EQ(r.code, 1) << args[0];
    }
}

TEST_F(CommandLine, ScannerErrorsComeBeforeTheUsageText) {
    struct Case {
        std::vector<std::string> args;
        std::string first;
    };
    // The digits 8 and 9 fail because the digit options stop at 7. In "-Q -M" the bad letter comes
    // first and wins: words are read from left to right, so the manual request behind it is not
    // reached.
    const Case cases[] = {
        {{"t8f", "a.tar"}, "kofer: unknown option 8\n"},
        {{"tf"}, "kofer: f argument missing\n"},
        {{"-tQ", "-f", "a.tar"}, "kofer: illegal option -- Q\n"},
        {{"-t9f", "a.tar"}, "kofer: illegal option -- 9\n"},
        {{"-t", "-f"}, "kofer: option requires an argument -- f\n"},
        {{"-Q", "-M"}, "kofer: illegal option -- Q\n"},
        {{"xf", "a.tar", "-C"}, "kofer: option requires an argument -- C\n"},
        {{"tf", "a.tar", "-vQ"}, "kofer: illegal option -- Q\n"},
    };
    for (const Case& c : cases) {
        auto r = kofer(c.args);
        // Comparing the whole of standard error also proves that the mode error is not added: "-Q
        // -M" names no ordinary operation, yet the scanner's line is the one message before the
        // usage text.
        EXPECT_EQ(r.err, c.first + usage) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.code, 1) << c.args[0];
    }
}

TEST_F(CommandLine, ScannerMessagesNameEntryZeroAsTyped) {
    // Calls run_program directly because here the test must choose entry 0 of the argument vector
    // itself. The path in entry 0 differs from the binary really started, and the message has to
    // repeat it in full, capitals and directories included.
    auto r = kt::run_program(KOFER_BINARY, {"/Opt/Bin/KOFER", "-Q"});
    EXPECT_EQ(r.err, "/Opt/Bin/KOFER: illegal option -- Q\n" + usage);
}

// The manual is printed as soon as its letter is met, with exit code 0. Joined to -x or -c it
// would otherwise count as a second operation and give the mode error, so an empty standard error
// shows that the count was not made.
TEST_F(CommandLine, TheManualLetterEndsTheProgramBeforeTheModeIsChosen) {
    auto manual = kofer({"-M"});
    EXPECT_EQ(manual.code, 0);
    EXPECT_EQ(manual.err, "");
    // The first element spells out its type so that the compiler can deduce the list's element
    // type; the second can then be a bare brace list.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-x", "-M"}, {"-c", "-M", "-f", "a.tar"}}) {
        auto r = kofer(args);
        EXPECT_EQ(r.code, 0) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        EXPECT_EQ(r.out, manual.out) << args[0];
    }
}

// Each spelling must select the single member readme. Key letters take their arguments from the
// following words in the order of the letters: "tbf 20 a.tar" gives 20 to b and a.tar to f, and
// "tfb a.tar 20" swaps both. In the dash form an argument may also be joined to its letter, as in
// -fa.tar.
TEST_F(CommandLine, BothSyntaxesReadTheSameOptions) {
    const std::string expected = "readme\n";
    const std::vector<std::vector<std::string>> cases = {
        {"tf", "a.tar", "readme"},          {"-tf", "a.tar", "readme"},  {"-t", "-f", "a.tar", "readme"},
        {"-fa.tar", "-t", "readme"},        {"-tfa.tar", "readme"},      {"ft", "a.tar", "readme"},
        {"-f", "a.tar", "-t", "--", "readme"}, {"tbf", "20", "a.tar", "readme"}, {"tfb", "a.tar", "20", "readme"},
    };
    for (const auto& args : cases) {
        auto r = kofer(args);
        EXPECT_EQ(r.out, expected) << args[0] << ' ' << args[1];
        // The archive is 20 blocks of 512 bytes, 10240 in all, and the program reports that count
        // on standard error, which leaves the listing on standard output clear of it.
        EXPECT_EQ(r.err, "kofer: blocksize = 20\n") << args[0] << ' ' << args[1];
        EXPECT_EQ(r.code, 0) << args[0] << ' ' << args[1];
    }
}

TEST_F(CommandLine, OptionsStandAmongTheNamesAndDashDashEndsThem) {
    // The long form appears only if -v was taken as an option; taken as a name it would list the
    // member -v instead. The time is printed in the local zone, so the runs compared with this
    // line set TZ to UTC.
    const std::string long_line = "-rw-r--r-- 0/0        0 Nov 05 00:53 1985 readme\n";
    auto key = kofer({"tf", "a.tar", "readme", "-v"}, {.env = {{"TZ", "UTC"}}});
    EXPECT_EQ(key.out, long_line) << "key-letter form: -v after a name is an option";
    // After -- the same word is a name, so the member -v is listed in the short form: the word did
    // not also switch on the verbose listing.
    auto key_dashes = kofer({"tf", "a.tar", "--", "-v"});
    EXPECT_EQ(key_dashes.out, "-v\n") << "key-letter form: a name with a dash after --";
    auto dash = kofer({"-tf", "a.tar", "readme", "-v"}, {.env = {{"TZ", "UTC"}}});
    EXPECT_EQ(dash.out, long_line) << "dash form: -v after a name is an option";
    auto skipped = kofer({"-tf", "a.tar", "--", "-v"});
    EXPECT_EQ(skipped.out, "-v\n");
    // A lone dash is a name and not an option. No member is called that, so the archive is read,
    // the name is reported as not found, and the exit code is 4, apart from the 1 of usage errors
    // and the 3 of an archive that cannot be opened.
    auto lone = kofer({"-tf", "a.tar", "-"});
    EXPECT_EQ(lone.out, "");
    EXPECT_EQ(lone.err, "kofer: blocksize = 20\nkofer: - not found in the archive\n");
    EXPECT_EQ(lone.code, 4);
    // An option that needs an argument takes the next word even when it starts with a dash. Here
    // -cv is the archive's name; read as options it would add creation to -t and give the mode
    // error instead.
    auto archive_named_like_options = kofer({"-t", "-f", "-cv"});
    EXPECT_EQ(archive_named_like_options.err, "-cv: No such file or directory\n");
    EXPECT_EQ(archive_named_like_options.code, 3);
}

// Names on this host are case-sensitive, so every word is read as it was typed: a name
// with capitals selects its entry, an archive name reaches the file spelt so, and key
// letters are read as typed (an upper-case letter is its own option, or none).
TEST_F(CommandLine, WordsAreReadAsTyped) {
    // The archive also holds readme, so a comparison that ignored case would list two lines here.
    auto name = kofer({"-tf", "a.tar", "README"});
    EXPECT_EQ(name.out, "README\n");
    EXPECT_EQ(name.code, 0);
    auto key = kofer({"TVF", "a.tar", "DIR"});
    EXPECT_EQ(key.err, "kofer: unknown option V\n" + usage) << "T takes a names file; V is no option";
    EXPECT_EQ(key.code, 1);
    auto separate = kofer({"-t", "-f", "MISSING.TAR"});
    EXPECT_EQ(separate.err, "MISSING.TAR: No such file or directory\n");
    EXPECT_EQ(separate.code, 3);
    // The joined form is checked beside the separate one because the name then shares a word with
    // its option letter, and it must still keep its capitals.
    auto joined = kofer({"-t", "-fMISSING.TAR"});
    EXPECT_EQ(joined.err, "MISSING.TAR: No such file or directory\n");
    EXPECT_EQ(joined.code, 3);
    // B is the reblocking letter, not b: F after it is no option.
    auto reblock = kofer({"TBF", "a.tar"});
    EXPECT_EQ(reblock.err, "kofer: unknown option F\n" + usage);
    EXPECT_EQ(reblock.code, 1);
}

// A requested name with capitals selects the entry spelt so, and no other.
TEST_F(CommandLine, ARequestedNameWithCapitalsSelectsItsEntry) {
    write_file("gnu.tar", kt::archive_of({{.name = "Docs/README", .data = "upper"}, {.name = "docs/readme", .data = "lower"}}));
    std::filesystem::create_directories(path("x"));
    RunOptions in_x;
    in_x.cwd = path("x").string();
    auto r = kofer({"-xf", "../gnu.tar", "Docs/README"}, in_x);
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read_file("x/Docs/README"), "upper");
    EXPECT_FALSE(std::filesystem::exists(path("x/docs"))) << "the other spelling is another entry";
}

// When the first environment string starts with '~', the leading run of such strings replaces the
// argument vector, each without its tilde. The run here gives KOFER, -t, README and readme.
TEST_F(CommandLine, TildeStringsInTheEnvironmentAreTheVectorUnchanged) {
    // This string has two uses: it is still read as the ordinary TAPE variable and names the
    // archive, and, having no tilde, it ends the run. The ~-v behind it is therefore dropped; if
    // it counted, the listing would be in the long form.
    const std::string tape = "TAPE=" + path("a.tar").string();
    RunOptions tilde;
    tilde.raw_env = std::vector<std::string>{"~KOFER", "~-t", "~README", "~readme", tape, "~-v"};
    // The host's own vector is ignored: it asks for creation.
    auto r = kt::run_program(KOFER_BINARY, {"kofer", "-c", "-f", "elsewhere.tar"}, tilde);
    // README was asked for first but readme is printed first, since the listing follows the order
    // of the archive and not that of the names.
    EXPECT_EQ(r.out, "readme\nREADME\n") << "names are not lower-cased; the run stops at the first other string";
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n");
    EXPECT_EQ(r.code, 0);

    // Entry 0 becomes KOFER, so the message starts with capitals although the real vector says
    // kofer. The real vector is also a valid listing command, which would have printed no error.
    RunOptions error;
    error.raw_env = std::vector<std::string>{"~KOFER", "~-Q"};
    auto e = kt::run_program(KOFER_BINARY, {"kofer", "-t", "-f", "a.tar"}, error);
    EXPECT_EQ(e.err, "KOFER: illegal option -- Q\n" + usage) << "entry 0 is the first string, as it is";
}

// The first environment string alone decides. With HOME=/ in front, the tilde strings are plain
// environment entries; had they been used, -Q would have ended the run with an error instead of
// the listing.
TEST_F(CommandLine, TildeStringsAfterAnotherFirstStringAreIgnored) {
    RunOptions late;
    late.raw_env = std::vector<std::string>{"HOME=/", "~kofer", "~-Q"};
    auto r = kt::run_program(KOFER_BINARY, {"kofer", "-tf", path("a.tar").string(), "README"}, late);
    EXPECT_EQ(r.out, "README\n");
    EXPECT_EQ(r.code, 0);
}

TEST_F(CommandLine, TheDigitRuleEditsTheNameFromTapeOrDashF) {
    write_file("tape5", kt::archive_of({{.name = "five"}}));
    write_file("dev1rmt4", kt::archive_of({{.name = "four"}}));
    RunOptions tape;
    tape.env["TAPE"] = "tape3";  // relative: the test directory's own name may hold digits
    // The digit replaces the last digit of the name, so tape3 with -5 opens tape5. No file called
    // tape3 exists, and a run that skipped the edit would fail to open its archive.
    auto from_tape = kofer({"-t", "-5"}, tape);
    EXPECT_EQ(from_tape.out, "five\n");
    EXPECT_EQ(from_tape.code, 0);
    auto key_letter = kofer({"t5"}, tape);
    EXPECT_EQ(key_letter.out, "five\n");
    // The name from -f takes the place of TAPE and is edited after the whole command line is read,
    // which is why -4 may stand before -f. In dev1rmt0 the 0 becomes 4 and the 1 stays, giving
    // dev1rmt4.
    auto from_f = kofer({"-t", "-4", "-f", "dev1rmt0"}, tape);
    EXPECT_EQ(from_f.out, "four\n") << "the last digit of the -f name, after all options";
    RunOptions no_digit;
    no_digit.env["TAPE"] = "archive.tar";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-t5"}, {"-t", "-f", "archive.tar", "-5"}}) {
        auto missing = kofer(args, no_digit);
        // A name without a digit leaves the option nothing to replace, and the run ends as a usage
        // error. This message carries no program name in front, unlike the scanner's.
        EXPECT_EQ(missing.err, "Missing digit in archive name\n" + usage) << args.back();
        EXPECT_EQ(missing.code, 1);
    }
}

TEST_F(CommandLine, TapeNamesTheArchiveWithoutDashF) {
    // TAPE has no digit option beside it here, so its value is used as it stands, and digits in
    // the temporary path do no harm.
    RunOptions tape;
    tape.env["TAPE"] = path("a.tar").string();
    auto listed = kofer({"-t", "readme"}, tape);
    EXPECT_EQ(listed.out, "readme\n");
}

TEST_F(CommandLine, BlockingFactorsOutsideOneTo32767AreRefused) {
    // The whole word is the number: a sign, a blank or a letter makes it no number.
    for (const char* factor : {"0", "-1", "32768", "65556", "abc", "-32768", " +7x", "7x", "+7", " 7", "",
                               "99999999999999999999999"}) {
        // The word after -b is taken as its argument even if it begins with a dash, so -1 is
        // refused as a number and not read as a digit option. Some values guard against narrowing:
        // 65556 is 65536 + 20 and would pass as 20 if cut to 16 bits, and the longest one does not
        // fit in 64 bits.
        auto r = kofer({"-t", "-b", factor, "-f", "a.tar"});
        // The refused word is repeated exactly as given, with its blanks and signs, before the
        // usage text.
        EXPECT_EQ(r.err, std::string("kofer: invalid blocking factor ") + factor + "\n" + usage) << factor;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.code, 1);
    }
}

// The two ends of the accepted range. Factor 1 asks for 512 bytes at a time and factor 32767 for
// 16776704, far more than the 10240 bytes of the archive, so the short read decides the number
// reported in the second run.
TEST_F(CommandLine, TheExtremeBlockingFactorsRead) {
    auto one = kofer({"-tb", "1", "-f", "a.tar", "readme"});
    EXPECT_EQ(one.err, "") << "a first read of exactly one record prints no blocksize line";
    EXPECT_EQ(one.out, "readme\n");
    auto largest = kofer({"tbf", "32767", "a.tar", "readme"});
    EXPECT_EQ(largest.err, "kofer: blocksize = 20\n") << "the whole file came in one read";
    EXPECT_EQ(largest.out, "readme\n");
    EXPECT_EQ(largest.code, 0);
}


// The default archive stands for a tape device. Creation with neither -f nor TAPE, when
// nothing is at that name, refuses and makes nothing; a name given by -f or TAPE is made
// as a file. Every run here sees a /dev of its own (an empty tmpfs in a private mount
// namespace), so no test ever writes the real /dev/rmt0.
namespace fs = std::filesystem;

// Fixture for runs that use the default archive name. SetUp tries the private mount first and
// skips the test where that is not permitted, since the tests cannot work without it.
class DefaultArchive : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        write_file("d/f", "data");
        if (kt::run_shell("unshare -m --propagation private sh -c 'mount -t tmpfs kofer-dev /dev'").code != 0)
            GTEST_SKIP() << "cannot give a run a /dev of its own here (needs unshare and root)";
    }
    // Runs kofer with the arguments under an empty /dev; standard output then ends with
    // what that /dev holds afterwards.
    kt::RunResult in_empty_dev(const std::string& arguments, kt::RunOptions opts = {}) const {
        // The script is in single quotes, so $? and $code are expanded by the inner shell, and the
        // binary's path gets quotes of its own through the '"'"' sequences. The arguments are
        // pasted in bare for that shell to split, so they must not hold a single quote. The exit
        // code is saved before echo and ls overwrite it, and 99 marks a failed mount. The mount
        // goes away with the run, so the next one starts with an empty /dev.
        return shell("exec unshare -m --propagation private sh -c 'mount -t tmpfs kofer-dev /dev || exit 99; '\"'\"'" +
                         std::string(KOFER_BINARY) + "'\"'\"' " + arguments + "; code=$?; echo /dev:; ls -A /dev; " +
                         "exit $code'",
                     std::move(opts));
    }
};

TEST_F(DefaultArchive, CreationOnTheDefaultNameWithNoDeviceThereIsRefused) {
    for (const char* arguments : {"-c d", "-cv d", "-c3 d", "c d"}) {
        auto r = in_empty_dev(arguments);
        // The digit option edits the default name too: -c3 turns /dev/rmt0 into /dev/rmt3, and the
        // refusal must name the edited device.
        const std::string device = std::string(arguments).find('3') != std::string::npos ? "/dev/rmt3" : "/dev/rmt0";
        EXPECT_EQ(r.err, "kofer: " + device + ": No such device; name the archive with -f\n") << arguments;
        // Nothing follows the heading, so the refused run left no file in /dev. With -cv it also
        // shows that no member name was printed before the refusal.
        EXPECT_EQ(r.out, "/dev:\n") << arguments;
        EXPECT_EQ(r.code, 2) << arguments;
    }
    // Counts the entries of the test directory after the four runs; an archive written there under
    // another name would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "only d is here";
}

TEST_F(DefaultArchive, ANameGivenByDashFOrTapeIsMadeAsAFile) {
    // The same path that is refused as a default is created when the user names it. What matters
    // is where the name came from, not how it is spelt.
    auto by_f = in_empty_dev("-cf /dev/rmt0 d");
    EXPECT_EQ(by_f.out, "/dev:\nrmt0\n");
    EXPECT_EQ(by_f.code, 0) << by_f.err;
    // TAPE is handed over through the run's options and counts as a name given by the user. The
    // rmt0 listed afterwards comes from this run, because the /dev of the run before it is gone.
    auto by_tape = in_empty_dev("-c d", {.env = {{"TAPE", "/dev/rmt0"}}});
    EXPECT_EQ(by_tape.out, "/dev:\nrmt0\n");
    EXPECT_EQ(by_tape.code, 0) << by_tape.err;
    // Listing the default name with nothing there is the open failure it always was.
    auto listed = in_empty_dev("-t");
    EXPECT_EQ(listed.err, "/dev/rmt0: No such file or directory\n");
    EXPECT_EQ(listed.code, 3);
}

}  // namespace
