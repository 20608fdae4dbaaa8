// The host stand-in: the table of services it hands the plug-in, the
// encoding of a registered function's inputs from text and the decoding of
// its outputs, and what the host keeps of what the plug-in registers.
//
// The services are plain C functions that forward to the one host of the
// process. A call packs each input as its descriptor types it, element by
// element into one buffer (texts as pointers to copies kept for the call),
// gives the function an output buffer with room to spare, and reports one
// "result" line with every output decoded. A fired event runs the action set
// for its next firing (on the firing thread), is reported, wakes a script
// waiting for it and is delivered to the plug-ins subscribed to it.
#include "QlxHost.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qlxhost {

namespace {

// The one host that the C services forward to. The constructor sets it, and the destructor clears
// it only while it still points at that host. Every service returns 0 when it is null.
Host* current = nullptr;

// Wraps text in double quotes and puts a backslash before each quote and each backslash, so a"b
// becomes "a\"b". Newlines and other characters pass through unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A null pointer is shown as the bare word null, so a reported line tells a missing text apart
// from an empty one, which appears as "".
std::string quoted(const char* text) { return text ? quoted(std::string(text)) : std::string("null"); }

// A field of the plug-in's records, bounded by its width.
template <std::size_t N>
std::string field(const char (&text)[N]) {
    // strnlen stops at the first NUL or at N, so a field that fills its whole width with no
    // terminator still yields at most N characters.
    return std::string(text, strnlen(text, N));
}

// Names of outputs are shown bare when they are one word.
std::string label(const std::string& name) {
    // Any character other than a letter, digit or underscore makes the name quoted. An empty name
    // gets through the loop and comes back as an empty string. The cast to unsigned char keeps
    // isalnum defined for bytes above 127.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return quoted(name);
    return name;
}

std::string number(double value) {
    char buf[64];
    // %.10g gives up to ten significant digits with trailing zeros dropped. For example, 0.1f read
    // back as a float prints as 0.1000000015, and 1e20 prints as 1e+20.
    std::snprintf(buf, sizeof buf, "%.10g", value);
    return buf;
}

// Folders it makes are the user's alone, as configuration folders should be.
bool mkdirs(const std::string& path) {
    // Makes each prefix up to a slash in turn. The search starts at index 1, so a leading slash
    // gives no empty first part. For /a/b/ it tries /a, then /a/b, then /a/b/, and the last gives
    // EEXIST and ends with true.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        // EEXIST counts as success, so folders that already exist along the way are passed over.
        // Any other mkdir failure returns false at once.
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

// ---- the services table: plain C functions forwarding to the host ------------------------

extern "C" {

int32_t ServiceGetConfigDir(char* buffer) { return current ? current->GetConfigDir(buffer) : 0; }

// zero only marks where the variable arguments begin for va_start. vsnprintf cuts the formatted
// line at 1023 characters plus its NUL.
int32_t ServiceLog(const char* plugin, const char* format, int32_t zero, ...) {
    if (!current || !format) return 0;
    char line[1024];
    va_list args;
    va_start(args, zero);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return current->Log(plugin, line);
}

// The three trailing integers are accepted and not used.
int32_t ServiceAddMenuItem(const char* plugin, const char* caption, const char* menu, QlxCallback callback, int32_t,
                           int32_t, int32_t) {
    return current ? current->AddMenuItem(plugin, caption, menu, callback) : 0;
}

int32_t ServiceRegisterFunction(const QlxFuncDescriptor* descriptor) {
    return current ? current->RegisterFunction(descriptor) : 0;
}

int32_t ServiceRegisterEvent(const QlxEventDescriptor* descriptor, int32_t* id) {
    return current ? current->RegisterEvent(descriptor, id) : 0;
}

int32_t ServiceFireEvent(int32_t id, int32_t value) { return current ? current->FireEvent(id, value) : 0; }

// The trailing integer is accepted and not used.
int32_t ServiceSubscribe(const char* plugin, const char* event, QlxCallback callback, int32_t) {
    return current ? current->Subscribe(plugin, event, callback) : 0;
}

}  // extern "C"

}  // namespace

// ---- parameters -------------------------------------------------------------------------------

std::size_t ParamBytes(const QlxParamDescriptor& p) {
    // The byte size of a parameter is its element size times its count, and 0 when the count is
    // zero or below. For example, elements of 2 bytes with a count of 4 take 8 bytes.
    return p.ParamCount > 0 ? QlxParamSize(p.ParamType) * static_cast<std::size_t>(p.ParamCount) : 0;
}

std::size_t ParamTexts(const QlxParamDescriptor& p) {
    // The number of text values a parameter takes. A QlxChar parameter is one inline text however
    // many bytes it holds; every other type takes one text per element, and none when the count is
    // zero or below.
    if (p.ParamType == QlxChar) return 1;
    return p.ParamCount > 0 ? static_cast<std::size_t>(p.ParamCount) : 0;
}

namespace {

template <class T>
void append(std::vector<unsigned char>* buffer, T value) {
    // Copying through a byte array lets a value land at any offset of the buffer without an
    // aligned store. Values are stored in host byte order.
    unsigned char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    buffer->insert(buffer->end(), bytes, bytes + sizeof value);
}

// Base 0 accepts decimal, 0x hex and octal with a leading zero. Empty text, trailing characters
// and out-of-range values are refused. For example, "0x1F" gives 31, while "08" stops after the 0
// and fails on the trailing 8.
bool parseInteger(const std::string& text, bool isSigned, long long min, unsigned long long max, long long* out,
                  unsigned long long* uout) {
    if (text.empty()) return false;
    char* end = nullptr;
    // errno is cleared first, so an ERANGE seen afterwards comes from this conversion.
    errno = 0;
    if (isSigned) {
        const long long v = std::strtoll(text.c_str(), &end, 0);
        if (errno || *end || v < min || v > static_cast<long long>(max)) return false;
        *out = v;
    } else {
        // strtoull would accept "-1" and wrap it to the largest value, so a leading minus is
        // refused before converting.
        if (text[0] == '-') return false;
        const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
        if (errno || *end || v > max) return false;
        *uout = v;
    }
    return true;
}

bool encodeElement(int32_t type, const std::string& text, std::vector<unsigned char>* buffer,
                   std::deque<std::string>* keep) {
    long long s = 0;
    unsigned long long u = 0;
    switch (type) {
        case QlxBool:
            // Only these four spellings are accepted. The value is stored as a 32-bit integer,
            // which is how DecodeParam reads a QlxBool back.
            if (text == "true" || text == "1") return append<int32_t>(buffer, 1), true;
            if (text == "false" || text == "0") return append<int32_t>(buffer, 0), true;
            return false;
        case QlxUChar:
        case QlxByte:
            // Both single-byte types accept only 0 to 255. On the unsigned path s stays unused.
            if (!parseInteger(text, false, 0, 0xFF, &s, &u)) return false;
            return append<uint8_t>(buffer, static_cast<uint8_t>(u)), true;
        case QlxI16:
            if (!parseInteger(text, true, INT16_MIN, INT16_MAX, &s, &u)) return false;
            return append<int16_t>(buffer, static_cast<int16_t>(s)), true;
        case QlxU16:
            if (!parseInteger(text, false, 0, UINT16_MAX, &s, &u)) return false;
            return append<uint16_t>(buffer, static_cast<uint16_t>(u)), true;
        case QlxI32:
            if (!parseInteger(text, true, INT32_MIN, INT32_MAX, &s, &u)) return false;
            return append<int32_t>(buffer, static_cast<int32_t>(s)), true;
        case QlxU32:
            if (!parseInteger(text, false, 0, UINT32_MAX, &s, &u)) return false;
            return append<uint32_t>(buffer, static_cast<uint32_t>(u)), true;
        case QlxFloat:
        case QlxDouble: {
            // strtod also takes exponents and hex floats; any trailing text is refused.
            if (text.empty()) return false;
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (*end) return false;
            if (type == QlxFloat)
                append<float>(buffer, static_cast<float>(v));
            else
                append<double>(buffer, v);
            return true;
        }
        case QlxString:
            // The deque owns a copy of the text. A push_back on a deque leaves earlier elements in
            // place, so pointers already packed into the buffer stay valid while keep lives.
            keep->push_back(text);
            append<const char*>(buffer, keep->back().c_str());
            return true;
        // Every other type fails here, including QlxChar, which EncodeParam handles inline before
        // it reaches this function.
        default:
            return false;
    }
}

}  // namespace

bool EncodeParam(const QlxParamDescriptor& p, const std::vector<std::string>& texts,
                 std::vector<unsigned char>* buffer, std::deque<std::string>* keep, std::string* error) {
    const std::string name = field(p.ParamName);
    // The number of texts must match exactly, with no defaults for missing values.
    if (texts.size() != ParamTexts(p)) {
        *error = "input " + quoted(name) + " takes " + std::to_string(ParamTexts(p)) + " value(s)";
        return false;
    }
    if (p.ParamType == QlxChar) {
        // An inline text, NUL-terminated within its bytes.
        const std::size_t n = ParamBytes(p);
        // One byte must stay free for the NUL. With 8 bytes, a 7-character text fits, but an
        // 8-character one fails with "holds at most 7 characters".
        if (n == 0 || texts[0].size() >= n) {
            *error = "input " + quoted(name) + " holds at most " + std::to_string(n ? n - 1 : 0) + " characters";
            return false;
        }
        const std::size_t start = buffer->size();
        // Resizing with zeros pads the field and also supplies the terminating NUL after the
        // copied text.
        buffer->resize(start + n, 0);
        std::memcpy(buffer->data() + start, texts[0].data(), texts[0].size());
        return true;
    }
    for (const std::string& text : texts) {
        // Stops at the first element that fails. Bytes of the elements already appended stay in
        // the buffer, so on false the buffer's contents are not usable.
        if (!encodeElement(p.ParamType, text, buffer, keep)) {
            *error = "input " + quoted(name) + ": " + quoted(text) + " is not a " + QlxParamTypeName(p.ParamType);
            return false;
        }
    }
    return true;
}

std::string DecodeParam(const QlxParamDescriptor& p, const unsigned char* at) {
    if (p.ParamType == QlxChar) {
        const char* text = reinterpret_cast<const char*>(at);
        // Reads the inline text up to its first NUL or its full width, whichever comes first.
        return quoted(std::string(text, strnlen(text, ParamBytes(p))));
    }
    std::string out;
    const std::size_t size = QlxParamSize(p.ParamType);
    // The size > 0 guard makes a type with no known element size yield an empty string instead of
    // reading the same bytes again.
    for (int32_t i = 0; i < p.ParamCount && size > 0; ++i, at += size) {
        if (i > 0) out += ',';
        // The generic lambda copies exactly sizeof the argument's type from at. The argument only
        // selects the type, and the copy allows unaligned offsets.
        auto read = [&](auto value) {
            std::memcpy(&value, at, sizeof value);
            return value;
        };
        switch (p.ParamType) {
            case QlxBool:
                out += read(int32_t{}) ? "true" : "false";
                break;
            case QlxUChar:
            case QlxByte:
                out += std::to_string(read(uint8_t{}));
                break;
            case QlxI16:
                out += std::to_string(read(int16_t{}));
                break;
            case QlxU16:
                out += std::to_string(read(uint16_t{}));
                break;
            case QlxI32:
                out += std::to_string(read(int32_t{}));
                break;
            case QlxU32:
                out += std::to_string(read(uint32_t{}));
                break;
            case QlxFloat:
                out += number(read(float{}));
                break;
            case QlxDouble:
                out += number(read(double{}));
                break;
            case QlxString:
                // The slot holds a pointer that the function wrote. quoted turns a null one into
                // null, and a type missing from the switch adds only the separating comma.
                out += quoted(read(static_cast<const char*>(nullptr)));
                break;
        }
    }
    return out;
}

std::string DefaultConfigDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only absolute paths are taken, so a relative XDG_CONFIG_HOME falls back to HOME.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/qlxhost/";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/qlxhost/";
    // No folder of the user's own is known; a shared one (/tmp) would let
    // another user plant links that a save follows.
    return {};
}

// ---- the host ------------------------------------------------------------------------------------

Host::Host() {
    // The most recently built host becomes the one that the services forward to.
    current = this;
    api_.Version = QlxInterfaceVersion;
    api_.GetConfigDir = ServiceGetConfigDir;
    api_.Log = ServiceLog;
    api_.AddMenuItem = ServiceAddMenuItem;
    api_.RegisterFunction = ServiceRegisterFunction;
    api_.RegisterEvent = ServiceRegisterEvent;
    api_.FireEvent = ServiceFireEvent;
    api_.Subscribe = ServiceSubscribe;
    // The default sink flushes after each line, so a reader on a pipe sees each report as soon as
    // it is made.
    sink_ = [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

Host::~Host() {
    if (library_) dlclose(library_);
    if (current == this) current = nullptr;
}

void Host::SetConfigDir(const std::string& dir) {
    configDir_ = dir;
    // A trailing slash is ensured, so file names can be appended directly to the folder.
    if (configDir_.empty() || configDir_.back() != '/') configDir_ += '/';
}

void Host::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    sink_ = std::move(sink);
}

void Host::Report(const std::string& line) {
    // outputMutex_ is separate from mutex_ and serialises reports from the firing thread and from
    // the script, so lines never interleave.
    std::lock_guard<std::mutex> lock(outputMutex_);
    if (sink_) sink_(line);
}

void Host::Recorded(const std::string& line) {
    // Service calls are echoed as "host ..." lines only while record_ is set.
    if (record_) Report("host " + line);
}

bool Host::Load(const std::string& path, std::string* error) {
    // RTLD_NOW resolves all symbols at load, so an unresolved symbol fails here rather than
    // partway through a call. RTLD_LOCAL keeps the plug-in's symbols out of later lookups.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        *error = dlerror();
        return false;
    }
    // When the entry is missing, the library stays loaded, and the destructor closes it.
    entry_ = reinterpret_cast<int (*)(void*)>(dlsym(library_, "_InitQlxPlugin"));
    if (!entry_) {
        *error = path + " has no plug-in entry _InitQlxPlugin";
        return false;
    }
    return true;
}

int Host::Init() {
    // The default folder is used only when none was set, and when there is no default the plug-in
    // gets an empty folder. The result of mkdirs is not checked.
    if (configDir_.empty() && !DefaultConfigDir().empty()) SetConfigDir(DefaultConfigDir());
    if (!configDir_.empty()) mkdirs(configDir_);
    // version_ replaces the version set in the constructor just before the entry runs. Without an
    // entry the result is -1 and the init line still reports it.
    api_.Version = version_;
    const int result = entry_ ? entry_(&api_) : -1;
    Report("init " + std::to_string(result));
    return result;
}

const QlxFuncDescriptor* Host::FindFunction(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first registered function with the name wins. Names are compared through field, bounded
    // by the record's width.
    for (const QlxFuncDescriptor* f : functions_)
        if (field(f->FunctionName) == name) return f;
    return nullptr;
}

bool Host::Call(const std::string& name, const std::vector<std::string>& inputs, std::string* error) {
    const QlxFuncDescriptor* f = FindFunction(name);
    if (!f) {
        *error = "no function " + quoted(name);
        return false;
    }
    // Both counts are clamped to 0..8, the descriptor slots that Call reads.
    const int32_t inputCount = f->InputCount < 0 ? 0 : (f->InputCount > 8 ? 8 : f->InputCount);
    const int32_t outputCount = f->OutputCount < 0 ? 0 : (f->OutputCount > 8 ? 8 : f->OutputCount);

    std::vector<unsigned char> in;
    std::deque<std::string> keep;
    std::size_t next = 0;
    for (int32_t i = 0; i < inputCount; ++i) {
        const QlxParamDescriptor& p = f->Inputs[i];
        const std::size_t n = ParamTexts(p);
        // Texts are consumed in order, ParamTexts of them per input. For example, a QlxChar input
        // followed by a count-3 integer input takes 1 and then 3 texts, 4 in all.
        if (next + n > inputs.size()) {
            *error = quoted(name) + " needs more inputs";
            return false;
        }
        std::vector<std::string> texts(inputs.begin() + static_cast<std::ptrdiff_t>(next),
                                       inputs.begin() + static_cast<std::ptrdiff_t>(next + n));
        next += n;
        if (!EncodeParam(p, texts, &in, &keep, error)) return false;
    }
    // Texts left over after the last input are an error as well.
    if (next != inputs.size()) {
        *error = quoted(name) + " takes fewer inputs";
        return false;
    }

    std::size_t outSize = 0;
    for (int32_t i = 0; i < outputCount; ++i) outSize += ParamBytes(f->Outputs[i]);
    // Never a null buffer, and room for the record a function without outputs still declares.
    std::vector<unsigned char> out(outSize + 16, 0);
    // The input buffer gets the same 16 spare zero bytes, so a function without inputs still
    // receives a non-null pointer. keep must outlive the call, since in points into it.
    in.resize(in.size() + 16, 0);

    // A descriptor without a function pointer reports result 1 and all-zero outputs, without
    // calling anything.
    const int32_t result = f->Function ? f->Function(0, in.data(), out.data()) : 1;

    std::string line = "result " + quoted(name) + " " + std::to_string(result);
    std::size_t at = 0;
    for (int32_t i = 0; i < outputCount; ++i) {
        const QlxParamDescriptor& p = f->Outputs[i];
        // Outputs are decoded at consecutive offsets, each advancing by its byte size, in the same
        // order that sized the buffer.
        line += " " + label(field(p.ParamName)) + "=" + DecodeParam(p, out.data() + at);
        at += ParamBytes(p);
    }
    Report(line);
    return true;
}

bool Host::ChooseMenu(const std::string& caption, std::string* error) {
    // The loop does not break, so the last entry with the caption wins. The callback runs after
    // the lock is released, so it may call services that take mutex_.
    QlxCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const MenuItem& m : menu_)
            if (m.Caption == caption) callback = m.Callback;
    }
    if (!callback) {
        *error = "no menu entry " + quoted(caption);
        return false;
    }
    callback();
    return true;
}

bool Host::WaitEvent(const std::string& event, int timeoutMs, int32_t* value) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The deadline is fixed once, so a spurious wakeup does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Takes the oldest pending firing of the event and removes it, so each firing ends one
        // wait. Firings that came before the wait began are found too.
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->Name != event) continue;
            *value = it->Value;
            pending_.erase(it);
            return true;
        }
        // wait_until releases mutex_ while it waits, which lets FireEvent queue a firing and
        // notify.
        if (fired_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: the firing may have come with the timeout.
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->Name != event) continue;
                *value = it->Value;
                pending_.erase(it);
                return true;
            }
            return false;
        }
    }
}

void Host::OnNextEvent(const std::string& event, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Actions queue in order. FireEvent takes only the first action for a name, so two actions for
    // one event run on two successive firings.
    onEvent_.emplace_back(event, std::move(action));
}

void Host::List() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const QlxFuncDescriptor* f : functions_) {
            std::string line = "function " + quoted(field(f->FunctionName)) + " (";
            for (int32_t i = 0; i < f->InputCount && i < 8; ++i) {
                const QlxParamDescriptor& p = f->Inputs[i];
                line += std::string(i ? ", " : "") + QlxParamTypeName(p.ParamType) + " " +
                        std::to_string(p.ParamCount) + " " + quoted(field(p.ParamName));
            }
            line += ") -> (";
            for (int32_t i = 0; i < f->OutputCount && i < 8; ++i) {
                const QlxParamDescriptor& p = f->Outputs[i];
                line += std::string(i ? ", " : "") + QlxParamTypeName(p.ParamType) + " " +
                        std::to_string(p.ParamCount) + " " + quoted(field(p.ParamName));
            }
            lines.push_back(line + ") " + quoted(field(f->FunctionDescription)));
        }
        for (const Event& e : events_) lines.push_back("event-type " + std::to_string(e.Id) + " " + quoted(e.Name));
        for (const MenuItem& m : menu_) lines.push_back("menu " + quoted(m.Menu) + " " + quoted(m.Caption));
    }
    // Lines are gathered under mutex_ and reported after it is released, so the sink never runs
    // while mutex_ is held.
    for (const std::string& line : lines) Report(line);
}

void Host::Deliver(const std::string& plugin, const std::string& event) {
    std::vector<QlxCallback> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Subscription& s : subscriptions_)
            if (s.Plugin == plugin && s.Event == event && s.Callback) callbacks.push_back(s.Callback);
    }
    // The callbacks run outside the lock, so a subscriber may call services again.
    for (QlxCallback c : callbacks) c();
}

void Host::Quit() {
    Report("quit");
    // Only subscriptions made under the plug-in name "qlxmgr" for the event "Exit" are run.
    Deliver("qlxmgr", "Exit");
}

// ---- services -----------------------------------------------------------------------------------

int32_t Host::GetConfigDir(char* buffer) {
    Recorded("GetConfigDir " + quoted(configDir_));
    if (!buffer) return 0;
    // At most 511 characters plus a NUL are copied, so the plug-in's buffer must hold 512 bytes; a
    // longer folder path is cut.
    const std::size_t n = configDir_.size() < 511 ? configDir_.size() : 511;
    std::memcpy(buffer, configDir_.data(), n);
    buffer[n] = '\0';
    return 1;
}

int32_t Host::Log(const char* plugin, const char* line) {
    Recorded("Log " + quoted(plugin));
    Report(std::string("log ") + (plugin ? plugin : "") + ": " + line);
    return 1;
}

int32_t Host::AddMenuItem(const char* plugin, const char* caption, const char* menu, QlxCallback callback) {
    Recorded("AddMenuItem " + quoted(plugin) + " " + quoted(caption) + " " + quoted(menu));
    std::lock_guard<std::mutex> lock(mutex_);
    // Null texts are stored as empty strings.
    menu_.push_back({plugin ? plugin : "", caption ? caption : "", menu ? menu : "", callback});
    return 1;
}

int32_t Host::RegisterFunction(const QlxFuncDescriptor* f) {
    if (!f) return 0;
    Recorded("RegisterFunction " + quoted(field(f->PluginName)) + " " + quoted(field(f->FunctionName)));
    std::lock_guard<std::mutex> lock(mutex_);
    // The host keeps the plug-in's pointer rather than a copy, so the descriptor must stay valid
    // for later calls and listings. library_ stays loaded until the host is destroyed.
    functions_.push_back(f);
    return 1;
}

int32_t Host::RegisterEvent(const QlxEventDescriptor* e, int32_t* id) {
    if (!e) return 0;
    int32_t assigned;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ids start at 1 and follow registration order, so the third event registered gets 3. The
        // host never removes events, so each id is unique.
        assigned = static_cast<int32_t>(events_.size()) + 1;
        events_.push_back({assigned, field(e->PluginName), field(e->EventName)});
    }
    Recorded("RegisterEvent " + quoted(field(e->PluginName)) + " " + quoted(field(e->EventName)) + " id " +
             std::to_string(assigned));
    if (id) *id = assigned;
    return 1;
}

int32_t Host::FireEvent(int32_t id, int32_t value) {
    Recorded("FireEvent " + std::to_string(id) + " " + std::to_string(value));
    std::string plugin, name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Event& e : events_)
            if (e.Id == id) {
                plugin = e.Plugin;
                name = e.Name;
            }
    }
    // An unknown id is reported under a name like #7. It has no plug-in, so nothing is delivered
    // for it.
    if (name.empty()) name = "#" + std::to_string(id);
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = onEvent_.begin(); it != onEvent_.end(); ++it)
            if (it->first == name) {
                action = std::move(it->second);
                onEvent_.erase(it);
                break;
            }
    }
    // The action runs on the firing thread outside the lock, before the event line is reported.
    if (action) action();
    // Shown before a waiting script goes on.
    Report("event " + name + " " + std::to_string(value));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The firing is queued after the report, and waiters are woken only after that.
        pending_.push_back({name, value});
    }
    fired_.notify_all();
    // Delivered only to subscriptions made under the registering plug-in's name for this event's
    // name.
    if (!plugin.empty()) Deliver(plugin, name);
    return 1;
}

int32_t Host::Subscribe(const char* plugin, const char* event, QlxCallback callback) {
    Recorded("Subscribe " + quoted(plugin) + " " + quoted(event));
    std::lock_guard<std::mutex> lock(mutex_);
    subscriptions_.push_back({plugin ? plugin : "", event ? event : "", callback});
    return 1;
}

}  // namespace qlxhost
