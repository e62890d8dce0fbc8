// The simulator's control channel: one text command per line (the zarnsim program reads them on
// standard input), answered by lines whose last one starts with "ok" or "error". The same
// interpreter serves in-process callers. Enter from one thread at a time (the program's control
// reader); it reaches the simulator only through its public, thread-safe methods.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "simulator.hpp"

namespace zarnsim {

// Splits a command line at blanks. Double quotes group blanks into a token (and may sit inside
// one: desc="no entry"); inside them a backslash takes the next character literally, and
// backslash-n is a newline. False on an unterminated quote.
bool tokenize(std::string_view line, std::vector<std::string>* tokens, std::string* error);

// "publish" arguments (after the command word): TOPIC, then name:type=value properties and the
// options --embed=KIND, --timestamp=MS, --id=MESSAGEID. "server" is added when not given.
bool parsePublish(const std::vector<std::string>& args, const std::string& server, std::int64_t nowMs, Event* out,
                  std::string* error);

class Control {
public:
    explicit Control(Simulator& sim) : sim_(sim) {}
    // Runs one command line and returns its reply lines (none for a blank or "#" line). `*quit`
    // becomes true after "quit".
    std::vector<std::string> execute(const std::string& line, bool* quit);

private:
    Simulator& sim_;
};

}  // namespace zarnsim
