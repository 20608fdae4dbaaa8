// The host's script: each line split into words (blanks separate them,
// double quotes group them, a backslash inside quotes takes the next
// character as it is) and run as one command against the host (Script.h
// lists them). The run stops at the first line that fails, or at quit, and
// the host then quits.
#include "Script.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qlxhost {

// Splits a line into words, which may be empty (`""` gives one empty word); a quote opens or
// closes in the middle of a word, so `a"b c"d` is the single word `ab cd`.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
    words->clear();
    std::size_t i = 0;
    while (i < line.size()) {
        // Blanks between words are skipped here, so leading, trailing and repeated blanks make no
        // empty words.
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        std::string word;
        bool inQuotes = false;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (inQuotes) {
                // A backslash that is the last character of the line has nothing to escape and is
                // kept as itself; the quote is then still open and the line fails below.
                if (c == '\\' && i + 1 < line.size()) {
                    word += line[++i];
                } else if (c == '"') {
                    inQuotes = false;
                } else {
                    word += c;
                }
            } else if (c == '"') {
                inQuotes = true;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                break;
            } else {
                word += c;
            }
        }
        // Only an open quote fails; a line of blanks gives no words and succeeds.
        if (inQuotes) {
            *error = "unterminated quote";
            return false;
        }
        words->push_back(word);
    }
    return true;
}

namespace {

// Accepts only a whole decimal number from 0 to 86400000 (one day in milliseconds); trailing
// characters, a sign below zero or a strtol overflow to LONG_MAX are all rejected.
bool parseMs(const std::string& text, int* ms) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || v < 0 || v > 86400000) return false;
    *ms = static_cast<int>(v);
    return true;
}

}  // namespace

bool Script::RunLine(const std::string& line, bool* quit, std::string* error) {
    std::vector<std::string> words;
    if (!SplitWords(line, &words, error)) return false;
    // An empty string at words[0] reads its terminating '\0' here, so a quoted empty first word is
    // not a comment and goes on to RunWords as an unknown command.
    if (words.empty() || words[0][0] == '#') return true;
    if (!RunWords(words, quit, error)) {
        // The bare "unknown command" from RunWords is widened to carry the whole original line.
        if (error->rfind("unknown command", 0) == 0) *error = "unknown command: " + line;
        return false;
    }
    return true;
}

bool Script::RunWords(const std::vector<std::string>& words, bool* quit, std::string* error) {
    const std::string& command = words[0];

    if (command == "call") {
        if (words.size() < 2) {
            *error = "call needs a function name";
            return false;
        }
        // Every word after the name is passed as one input text; the host checks their count and
        // types against the function's descriptor.
        return host_.Call(words[1], std::vector<std::string>(words.begin() + 2, words.end()), error);
    }
    if (command == "wait-event") {
        int ms = 0;
        if (words.size() != 3 || !parseMs(words[2], &ms)) {
            *error = "usage: wait-event \"<event>\" <ms>";
            return false;
        }
        int32_t value = 0;
        if (!host_.WaitEvent(words[1], ms, &value)) {
            *error = "no event " + words[1] + " within " + words[2] + " ms";
            return false;
        }
        return true;
    }
    if (command == "sleep") {
        int ms = 0;
        if (words.size() != 2 || !parseMs(words[1], &ms)) {
            *error = "usage: sleep <ms>";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    }
    if (command == "menu") {
        if (words.size() != 2) {
            *error = "usage: menu \"<caption>\"";
            return false;
        }
        return host_.ChooseMenu(words[1], error);
    }
    if (command == "on-event") {
        // quit is refused because the inner command runs with a throwaway quit flag and could not
        // stop the script.
        if (words.size() < 3 || words[2] == "quit") {
            *error = "usage: on-event \"<event>\" <command> (not quit)";
            return false;
        }
        const std::vector<std::string> inner(words.begin() + 2, words.end());
        // The words are copied into the action, since it runs later, on the thread that fires the
        // event, after this line has returned.
        host_.OnNextEvent(words[1], [this, inner] {
            bool ignored = false;
            std::string innerError;
            // An inner failure does not stop the script; it is only reported, and only when Run
            // has set report_.
            if (!RunWords(inner, &ignored, &innerError) && report_) report_("error " + innerError);
        });
        return true;
    }
    // list and quit take no arguments; with extra words they fall through to unknown command.
    if (command == "list" && words.size() == 1) {
        host_.List();
        return true;
    }
    if (command == "quit" && words.size() == 1) {
        *quit = true;
        return true;
    }
    *error = "unknown command";
    return false;
}

int Script::Run(const std::vector<std::string>& lines, const Host::Sink& report) {
    report_ = report;
    int status = 0;
    for (const std::string& line : lines) {
        bool quit = false;
        std::string error;
        if (!RunLine(line, &quit, &error)) {
            report("error " + error);
            status = 1;
            break;
        }
        if (quit) break;
    }
    // Reached after an error, a quit or the last line alike, so "Exit" is fired in every case.
    host_.Quit();
    return status;
}

}  // namespace qlxhost
