// A program as the codec (-I): the archive passes through a compressor of the user's,
// run by the shell, as GNU tar runs one: `COMMAND` when writing, `COMMAND -d` when reading.
// The buffer reads or writes the program's end of a pipe like any other pipe; the program's
// exit status is what says whether the archive is whole.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "archive/codec.h"
#include "host/host.h"

int codec_program_start(CodecProgram& program, const char* command, int handle, bool reading) {
    program.command = command;
    program.reading = reading;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    host_broken_pipes_reported();
    std::string line = reading ? std::string(command) + " -d" : std::string(command);
    program.pid = reading ? host_shell_start(line.c_str(), handle, ends[1]) : host_shell_start(line.c_str(), ends[0], handle);
    int error = errno;
    ::close(reading ? ends[1] : ends[0]);
    int ours = reading ? ends[0] : ends[1];
    if (program.pid < 0) {
        ::close(ours);
        errno = error;
        return -1;
    }
    return ours;
}

bool codec_program_finish(CodecProgram& program) {
    if (program.pid < 0) return true;
    int status = 0;
    pid_t child = program.pid;
    program.pid = -1;
    if (host_child_wait(child, status) != 0) return true;  // no child of ours to wait for
    return host_child_report(program.command, status);
}
