/*
 * Sets up and takes down the state around code run inside the test process. An exit hook throws in
 * place of exiting, and the mask found at the start is put back at the end. Archives are opened
 * from a name the fixture keeps, since the settings hold just a pointer to its characters.
 */
#include "inprocess.h"

#include "archive/buffer.h"
#include "host/host.h"

namespace kt {

namespace {

void throw_exit(int code) { throw ExitCalled{code}; }

}  // namespace

void InProcessTest::SetUp() {
    TempDirTest::SetUp();
    mask_before = host_mask();
    host_set_exit_hook(throw_exit);
}

void InProcessTest::TearDown() {
    close_archive();
    host_set_mask(mask_before);  // a run with -p clears it
    host_set_exit_hook(nullptr);
    TempDirTest::TearDown();
}

void InProcessTest::use_archive(const std::string& name) {
    archive_name_text = name;
}

void InProcessTest::open_archive(int factor, bool reading) {
    ArchiveSettings settings;
    settings.name = archive_name_text.c_str();
    settings.blocking_factor = factor;
    opened.emplace();
    archive_open(*opened, settings, reading);
}

void InProcessTest::open_for_reading(const std::string& bytes, int factor) {
    write_file("in.tar", bytes);
    use_archive(path("in.tar").string());
    open_archive(factor, true);
}

void InProcessTest::open_for_writing(const std::string& relative, int factor) {
    use_archive(path(relative).string());
    open_archive(factor, false);
}

Vector::Vector(std::initializer_list<std::string> words) : Vector(std::vector<std::string>(words)) {}

Vector::Vector(const std::vector<std::string>& words) : texts(words) {
    // The pointers go into this object's own copies, filled before the loop, and the closing null
    // is left out of count().
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
}

}  // namespace kt
