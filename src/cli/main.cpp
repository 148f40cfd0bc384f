#include <csignal>

#include "cli/driver.h"

int main(int argc, char** argv, char** envp) {
    // A write past a file-size limit then fails with EFBIG and is reported as a failed write,
    // instead of the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    kofer_main(argc, argv, envp);
}
