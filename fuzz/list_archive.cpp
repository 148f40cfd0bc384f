// Lists a byte string as an archive, with the reading options chosen by the first byte.
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    std::uint8_t choice = size > 0 ? data[0] : 0;
    std::string letters = "-t";
    if (choice & 1) letters += 'v';
    if (choice & 2) letters += 'i';
    if (choice & 4) letters += 'q';
    if (choice & 8) letters += 'D';
    if (choice & 16) letters += 'B';
    std::vector<std::string> args{letters};
    if (choice & 32) args.insert(args.end(), {"-b", "1"});
    std::string archive = fuzz::write_archive(data + (size > 0), size - (size > 0));
    args.insert(args.end(), {"-f", archive});
    if (choice & 64) args.push_back("a");  // a requested name: exercises selection and -s
    if (choice & 128) args.insert(args.begin(), "-s");
    int code = fuzz::run_kofer(args);
    if (code != 0 && code != 3 && code != 4) std::abort();  // only these can end a listing
    return 0;
}
