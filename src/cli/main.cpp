#include "cli/driver.h"

int main(int argc, char** argv, char** envp) {
    kofer_main(argc, argv, envp);
}
