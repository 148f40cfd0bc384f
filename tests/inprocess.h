// In-process tests of the modules: each makes the values a run would, the file-creation mask is given back,
// an exit hook that turns host_exit into an exception, and archives opened from bytes.
#pragma once

#include <optional>
#include <string>

#include "archive/buffer.h"

#include "harness.h"

namespace kt {

// Thrown by the exit hook in place of ending the test process.
struct ExitCalled {
    int code;
};

class InProcessTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Names the archive (the text must outlive the test, so the fixture keeps it).
    void use_archive(const std::string& name);
    // Writes the bytes to a file and opens it for reading with the blocking factor.
    void open_for_reading(const std::string& bytes, int factor = 1);
    // Opens a new file of the test directory for writing with the blocking factor.
    void open_for_writing(const std::string& relative, int factor = 1);
    // Opens the archive named last with the blocking factor.
    void open_archive(int factor, bool reading);
    // The archive opened last, and its close (the file and the block go with it).
    Archive& archive() { return *opened; }
    void close_archive() { opened.reset(); }

private:
    std::string archive_name_text;
    std::optional<Archive> opened;
    unsigned mask_before = 0;  // the file-creation mask the test found, given back after it
};

// Builds an argument vector whose texts the parser may change in place.
struct Vector {
    explicit Vector(std::initializer_list<std::string> words);
    explicit Vector(const std::vector<std::string>& words);
    int count() const { return int(texts.size()); }
    char** data() { return pointers.data(); }
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

}  // namespace kt
