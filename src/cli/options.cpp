// Option parsing in the two syntaxes: key letters in the first word (fcv arc file)
// or dash words (-f arc -cv file). Both read the same letters.
#include "cli/options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <array>

#include "cli/manual.h"
#include "host/host.h"
#include "run/state.h"

Options options;
int option_index = 1;
const char* option_argument = nullptr;

namespace {

constexpr const char accepted_letters[] = "a:b:BcdDf:hijJkmMopqstT:vxXzZ01234567";
constexpr int largest_blocking_factor = 32767;

// The options spelt as words: the compressions, which have no letter of their own or have one.
constexpr int code_zstd = 256;
struct LongOption {
    std::string_view name;
    int code;
};
constexpr std::array long_options{
    LongOption{"--gzip", 'z'},
    LongOption{"--bzip2", 'j'},
    LongOption{"--xz", 'J'},
    LongOption{"--zstd", code_zstd},
};

constexpr const char usage_text[] =
    "kofer: valid options:\n"
    "-b N\tblocking factor N (block size = Nx512 bytes)\n"
    "-B\treblock as we read\n"
    "-c\tcreate an archive\n"
    "-D\tdump record number within archive with each message\n"
    "-f F\tread/write archive from file or device F\n"
    "-i\tignore blocks of zeros in the archive, which normally mean EOF\n"
    "-k\tkeep existing files, don't overwrite them from the archive\n"
    "-m\tdon't extract file modified time\n"
    "-o\twrite an old V7 format archive, rather than ANSI [draft 6] format\n"
    "-p\tdo extract all protection information\n"
    "-q\tattempt to mung UNIX names to DOS\n"
    "-s\tlist of names to extract is sorted to match the archive\n"
    "-t\tlist a table of contents of an archive\n"
    "-T F\tget names to extract or create from file F\n"
    "-v\tverbosely list what files we process\n"
    "-x\textract files from an archive\n"
    "-<0-7>\treplace last digit 0-7 found in archive name with the digit\n"
    "-z, -j, -J, --zstd\tcompressed with gzip, bzip2, xz or zstd (read: found by itself)\n"
    "-M\twrite a copy of the manual page to standard output\n";

constexpr char tape_default[] = "/dev/rmt0";
char default_archive_name[sizeof tape_default] = "/dev/rmt0";  // the digit rule may edit it
char* tape_name = nullptr;      // our own copy of TAPE, so the digit rule can edit it

const char* key_letters = nullptr;  // reading position in the key-letter word
bool dash_form = false;             // the first argument began with '-'
const char* dash_position = "";     // reading position inside the current dash word

[[noreturn]] void usage_exit() {
    usage_print();
    host_exit(exit_usage);
}

// Decimal as the C library's atoi reads it, held in signed 16 bits as DOS held it.
long read_decimal(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    return value;
}

// The letter's entry in the accepted letters, or none for ':' and unknown letters.
const char* letter_entry(int letter, const char* letters) {
    if (letter == ':' || letter == '\0') return nullptr;
    return std::strchr(letters, letter);
}

int dash_option_next(int count, char** vector, const char* letters) {
    if (*dash_position == '\0') {
        if (option_index >= count) return -1;
        const char* word = vector[option_index];
        if (word[0] != '-' || word[1] == '\0') return -1;
        if (word[1] == '-') {
            ++option_index;
            for (const LongOption& option : long_options)
                if (option.name == word) return option.code;
            if (word[2] == '\0') return -1;
            host_diag("%s: unrecognized option '%s'\n", vector[0], word);
            return '?';
        }
        dash_position = word + 1;
    }
    int letter = static_cast<unsigned char>(*dash_position++);
    const char* entry = letter_entry(letter, letters);
    if (!entry) {
        if (*dash_position == '\0') ++option_index;
        host_diag("%s: illegal option -- %c\n", vector[0], letter);
        return '?';
    }
    if (entry[1] != ':') {
        if (*dash_position == '\0') ++option_index;
        return letter;
    }
    if (*dash_position != '\0') {
        option_argument = dash_position;
        ++option_index;
        dash_position = "";
        return letter;
    }
    ++option_index;
    if (option_index < count) {
        option_argument = vector[option_index++];
        dash_position = "";
        return letter;
    }
    dash_position = "";
    host_diag("%s: option requires an argument -- %c\n", vector[0], letter);
    return '?';
}

}  // namespace

void usage_print() { host_diag("%s", usage_text); }

namespace {

// One compression per run.
void compression_choose(Compression format) {
    if (options.compression != Compression::none && options.compression != format) {
        host_diag("kofer: only one compression may be given\n");
        usage_exit();
    }
    options.compression = format;
}

}  // namespace

int option_next(int count, char** vector, const char* letters) {
    option_argument = nullptr;
    if (!key_letters) {
        if (count < 2) return -1;
        key_letters = vector[1];
        if (vector[1][0] == '-')
            dash_form = true;
        else
            option_index = 2;
    }
    if (count < 2) return -1;
    if (dash_form) return dash_option_next(count, vector, letters);
    int letter = static_cast<unsigned char>(*key_letters);
    if (letter == '\0') return -1;
    ++key_letters;
    const char* entry = letter_entry(letter, letters);
    if (!entry) {
        host_diag("%s: unknown option %c\n", vector[0], letter);
        return '?';
    }
    if (entry[1] == ':') {
        if (option_index < count) {
            option_argument = vector[option_index++];
            return letter;
        }
        host_diag("%s: %c argument missing\n", vector[0], letter);
        return '?';
    }
    return letter;
}

void options_parse(int count, char** vector) {
    options.blocking_factor = 20;
    const char* tape = std::getenv("TAPE");
    if (tape && *tape) {
        std::free(tape_name);
        tape_name = strdup(tape);
        options.archive_name = tape_name;
        options.archive_named = true;
    } else {
        options.archive_name = default_archive_name;
    }
    int archive_digit = -1;

    for (int letter; (letter = option_next(count, vector, accepted_letters)) != -1;) {
        switch (letter) {
        case 'a': {
            long days = static_cast<std::int16_t>(read_decimal(option_argument));
            options.newer_than = host_time_now() - std::int64_t(days) * 86400;
            break;
        }
        case 'b': {
            long factor = read_decimal(option_argument);
            if (factor < 1 || factor > largest_blocking_factor) {
                host_diag("kofer: invalid blocking factor %d\n",
                          factor < INT_MIN ? INT_MIN : factor > INT_MAX ? INT_MAX : int(factor));
                usage_exit();
            }
            options.blocking_factor = int(factor);
            break;
        }
        case 'B': ++options.opt_reblock; break;
        case 'c': ++options.opt_create; break;
        case 'd': ++options.opt_d; break;
        case 'D': ++options.opt_show_records; break;
        case 'f':
            options.archive_name = const_cast<char*>(option_argument);
            options.archive_named = true;
            break;
        case 'h': ++options.opt_follow; break;
        case 'i': ++options.opt_ignore_zeros; break;
        case 'k': ++options.opt_keep; break;
        case 'm': ++options.opt_no_mtime; break;
        case 'M':
            manual_print();
            host_exit(exit_success);
        case 'o': ++options.opt_old_format; break;
        case 'p':
            ++options.opt_protection;
            host_set_mask(0);
            break;
        case 'q': ++options.opt_dos_names; break;
        case 's': ++options.opt_sorted_names; break;
        case 't': ++options.opt_list; break;
        case 'T':
            options.names_file_name = option_argument;
            ++options.opt_names_file;
            break;
        case 'v': ++options.opt_verbose; break;
        case 'x': ++options.opt_extract; break;
        case 'X': ++options.opt_chunked; break;
        case 'z': compression_choose(Compression::gzip); break;
        case 'j': compression_choose(Compression::bzip2); break;
        case 'J': compression_choose(Compression::xz); break;
        case code_zstd: compression_choose(Compression::zstd); break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
            archive_digit = letter;
            break;
        default:  // 'Z', '?'
            usage_exit();
        }
    }
    if (options.opt_chunked && options.compression != Compression::none) {
        host_diag("kofer: -X hands the archive on in plain chunks: it takes no compression\n");
        usage_exit();
    }

    if (archive_digit >= 0) {
        char* name = options.archive_name;
        char* digit = nullptr;
        for (char* p = name + std::strlen(name); p > name;) {
            --p;
            if (*p >= '0' && *p <= '7') {
                digit = p;
                break;
            }
        }
        if (!digit) {
            host_diag("Missing digit in archive name\n");
            usage_exit();
        }
        *digit = char(archive_digit);
    }
    options.block_size = std::uint32_t(options.blocking_factor) << 9;
}

void options_reset() {
    options = Options{};
    std::memcpy(default_archive_name, tape_default, sizeof tape_default);
    option_index = 1;
    option_argument = nullptr;
    key_letters = nullptr;
    dash_form = false;
    dash_position = "";
}
