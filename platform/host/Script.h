// Headless use of the host: one command per line.
//
//   call "<function>" <input>...   call a registered function (inputs as its descriptor types them)
//   wait-event "<event>" <ms>      wait for the next firing of that event not waited for yet
//   sleep <ms>
//   menu "<caption>"               choose a menu entry
//   on-event "<event>" <command>   run the command inside the host's handling of the next firing
//                                  of that event (on the thread that fires it), before it is waited for
//   list                           show the registered functions, events and menu entries
//   quit                           fire "qlxmgr"/"Exit" and stop
//
// Words are separated by blanks; double quotes group words, and inside them
// a backslash takes the next character as it is. Empty lines and lines
// starting with '#' are skipped.
#pragma once

#include <string>
#include <vector>

#include "QlxHost.h"

namespace qlxhost {

// The words of a line; false with a reason on an unterminated quote.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error);

class Script {
public:
    explicit Script(Host& host) : host_(host) {}

    // Runs one line. false on an error (reported through the host's sink by
    // the caller); *quit is set by "quit".
    bool RunLine(const std::string& line, bool* quit, std::string* error);
    bool RunWords(const std::vector<std::string>& words, bool* quit, std::string* error);

    // Runs lines until "quit", the end, or the first error. Returns 0 when
    // every line ran, else 1; the host quits in every case.
    int Run(const std::vector<std::string>& lines, const Host::Sink& report);

private:
    Host& host_;
    Host::Sink report_;  // errors of the commands run inside event handling
};

}  // namespace qlxhost
