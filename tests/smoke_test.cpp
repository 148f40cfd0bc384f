/*
 * Checks the basic path: a one-entry archive is written out, then listed with exact output,
 * messages and exit code.
 */
#include "harness.h"

namespace {

class Smoke : public kt::TempDirTest {};

TEST_F(Smoke, ListsAnArchiveBuiltInMemory) {
    write_file("a.tar", kt::archive_of({{.name = "hello.txt", .data = "hi\n"}}));
    auto r = kofer({"-tf", "a.tar"});
    EXPECT_EQ(r.out, "hello.txt\n");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n");
    EXPECT_EQ(r.code, 0);
}

}  // namespace
