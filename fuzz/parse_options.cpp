// The option parser over random argument vectors. Only parsing runs: no operation is
// started, so nothing is opened or written (the default archive name is never touched).
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cli/options.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "read/names.h"
#include "run/name_source.h"

namespace {

struct Exit {
    int code;
};

[[noreturn]] void throw_exit(int code) { throw Exit{code}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    host_set_exit_hook(throw_exit);
    // Words separated by NUL bytes; the first word is argv[1].
    std::vector<std::string> words{"kofer"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += char(data[i]);
        }
    }
    if (!word.empty()) words.push_back(word);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    CommandLine line;
    const Options& options = line.options;
    int code = -1;
    NameSource names;
    try {
        options_parse(line, int(words.size()), argv.data());
        // Names files are opened for reading only; never one named like a device.
        bool device = false;
        for (const NameItem& item : line.names) {
            if (!item.text) std::abort();
            device |= item.kind == NameItem::Kind::names_file && std::string(item.text).rfind("/dev", 0) == 0;
        }
        if (!device) name_source_open(names, line.names);
        code = 0;
        // The manual, the usage text and the version replace the operation: the
        // settings of one are not made.
        bool replaced = options.opt_manual || options.opt_help || options.opt_version;
        if (!replaced && (options.blocking_factor < 1 || options.blocking_factor > 32767)) std::abort();
    } catch (const Exit& e) {
        code = e.code;
    }
    names_close(names);
    if (code != 0 && code != 1 && code != 2) std::abort();
    return 0;
}
