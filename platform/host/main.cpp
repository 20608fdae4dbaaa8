// qlxhost: a stand-in for the host application that loads the library as a
// plug-in. Headless, it runs a script of calls and prints what the plug-in
// registers, logs and fires.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "QlxHost.h"
#include "Script.h"

namespace {

// Printed for --help on standard output and after a bad argument on standard error.
const char Usage[] =
    "usage: qlxhost [options] [--script FILE] [-e COMMAND]...\n"
    "  --library PATH    the plug-in library (default: libKelvane.so beside this program,\n"
    "                    else the one of this build)\n"
    "  --config-dir DIR  configuration folder handed to the plug-in\n"
    "                    (default: $XDG_CONFIG_HOME/qlxhost, else ~/.config/qlxhost;\n"
    "                    without either, it must be given)\n"
    "  --version N       interface version in the services table (default 206)\n"
    "  --record          print every host service the plug-in calls, in order\n"
    "  --headless        run without a window (the only mode of this build)\n"
    "  --script FILE     run the commands of FILE ('-': standard input)\n"
    "  -e COMMAND        run COMMAND (after the script; may be repeated)\n"
    "Commands: call \"<function>\" <inputs>..., wait-event \"<event>\" <ms>, sleep <ms>,\n"
    "          menu \"<caption>\", list, quit. Quitting fires \"qlxmgr\"/\"Exit\".\n"
    "          on-event \"<event>\" <command>: runs the command inside the handling of the\n"
    "          next firing of that event, on the thread that fires it.\n";

// Counts a path as present only when it can be opened for reading by this process.
bool isFile(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::string programFolder() {
    char buf[PATH_MAX];
    // readlink does not terminate the text, so the length it returns is what delimits the path;
    // one byte is left spare.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    // Keeps the trailing '/', so a file name can be appended directly; with no '/' at all, rfind's
    // npos plus one wraps to 0 and the result is empty.
    return path.substr(0, path.rfind('/') + 1);
}

// The copy beside the program wins over the one named at build time; empty when neither is
// readable.
std::string findLibrary() {
    const std::string beside = programFolder() + "libKelvane.so";
    if (isFile(beside)) return beside;
#ifdef QLXHOST_BUILD_LIBRARY
    if (isFile(QLXHOST_BUILD_LIBRARY)) return QLXHOST_BUILD_LIBRARY;
#endif
    return {};
}

bool readLines(std::istream& in, std::vector<std::string>* lines) {
    std::string line;
    while (std::getline(in, line)) lines->push_back(line);
    // Stopping at end of file is success; only a read error fails.
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    std::string library, configDir, script;
    std::vector<std::string> commands;
    int32_t version = QlxInterfaceVersion;
    bool record = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as this option's value; when none is left the option falls
        // through and is reported as a bad argument.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--library" && value(&library)) continue;
        if (arg == "--config-dir" && value(&configDir)) continue;
        if (arg == "--script" && value(&script)) continue;
        if (arg == "-e" && value(&text)) {
            commands.push_back(text);
            continue;
        }
        if (arg == "--version" && value(&text)) {
            char* end = nullptr;
            const long v = std::strtol(text.c_str(), &end, 10);
            // The value must be all digits with an optional sign and fit in int32_t; otherwise
            // --version falls through to the bad-argument exit.
            if (!text.empty() && !*end && v >= INT32_MIN && v <= INT32_MAX) {
                version = static_cast<int32_t>(v);
                continue;
            }
        }
        if (arg == "--record") {
            record = true;
            continue;
        }
        if (arg == "--headless") continue;
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        std::fprintf(stderr, "qlxhost: bad argument %s\n%s", arg.c_str(), Usage);
        return 2;
    }

    std::vector<std::string> lines;
    if (!script.empty()) {
        bool ok;
        if (script == "-") {
            ok = readLines(std::cin, &lines);
        } else {
            std::ifstream in(script);
            // The stream test catches a file that could not be opened before any line is read.
            ok = in && readLines(in, &lines);
        }
        if (!ok) {
            std::fprintf(stderr, "qlxhost: cannot read %s\n", script.c_str());
            return 2;
        }
    }
    // Commands given with -e run after the script, in the order given.
    lines.insert(lines.end(), commands.begin(), commands.end());

    if (library.empty()) library = findLibrary();
    if (library.empty()) {
        std::fprintf(stderr, "qlxhost: libKelvane.so not found; give --library\n");
        return 2;
    }

    // An empty --config-dir value also counts as not given and falls back to the default.
    if (configDir.empty()) configDir = qlxhost::DefaultConfigDir();
    if (configDir.empty()) {
        std::fputs("qlxhost: no configuration folder: neither HOME nor XDG_CONFIG_HOME names an absolute folder; give --config-dir\n", stderr);
        return 2;
    }

    qlxhost::Host host;
    host.SetVersion(version);
    host.SetRecord(record);
    host.SetConfigDir(configDir);
    std::string error;
    if (!host.Load(library, &error)) {
        std::fprintf(stderr, "qlxhost: %s\n", error.c_str());
        return 2;
    }
    // Quit still fires "Exit" to any subscribers; the exit status 1 is kept apart from the setup
    // failures, which return 2.
    if (host.Init() != 0) {
        // Nothing was registered: there is nothing to call.
        host.Quit();
        return 1;
    }
    qlxhost::Script runner(host);
    // Script errors go to standard error with the program prefix; the exit status is 0 when every
    // line ran, 1 after the first failure.
    return runner.Run(lines, [](const std::string& line) { std::fprintf(stderr, "qlxhost: %s\n", line.c_str()); });
}
