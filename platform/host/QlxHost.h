// The host application's side of the plug-in interface: it loads a plug-in
// library, hands it a table of services, keeps what the plug-in registers,
// calls registered functions with inputs given as text, and delivers events.
//
// The class knows nothing of how it is shown: every line it reports goes to
// one sink (standard output when headless; a window can take the same lines).
// Its services are plain C functions without a context argument, so there is
// one host per process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Plugin.h"

namespace qlxhost {

class Host {
public:
    using Sink = std::function<void(const std::string& line)>;

    Host();
    ~Host();  // unloads the library; does not fire "Exit" (see Quit)
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Set before Init.
    void SetVersion(int32_t version) { version_ = version; }
    void SetConfigDir(const std::string& dir);  // a trailing '/' is added
    void SetRecord(bool record) { record_ = record; }  // report every service the plug-in calls
    void SetSink(Sink sink);

    // dlopen and look up the plug-in entry. false with a reason.
    bool Load(const std::string& path, std::string* error);
    // Calls the plug-in entry with the services table; its result.
    int Init();

    // Calls a registered function, its inputs parsed from text as its
    // descriptor types them; reports and returns the result line
    // (`result "<name>" <code> <output>=<value> ...`). false with a reason
    // when the function or an input is not acceptable.
    bool Call(const std::string& function, const std::vector<std::string>& inputs, std::string* error);
    // Chooses a menu entry by caption.
    bool ChooseMenu(const std::string& caption, std::string* error);
    // Waits for the next firing of that event not waited for yet.
    bool WaitEvent(const std::string& event, int timeoutMs, int32_t* value);
    // Runs action inside the host's handling of the next firing of that
    // event, on the thread that fires it, before the firing is reported and
    // can be waited for.
    void OnNextEvent(const std::string& event, std::function<void()> action);
    // Registered functions and events, one line each.
    void List();
    // The host quits: "qlxmgr" fires "Exit" to its subscribers.
    void Quit();

    const QlxFuncDescriptor* FindFunction(const std::string& name) const;

    // Services, as the plug-in calls them.
    int32_t GetConfigDir(char* buffer);
    int32_t Log(const char* plugin, const char* line);
    int32_t AddMenuItem(const char* plugin, const char* caption, const char* menu, QlxCallback callback);
    int32_t RegisterFunction(const QlxFuncDescriptor* descriptor);
    int32_t RegisterEvent(const QlxEventDescriptor* descriptor, int32_t* id);
    int32_t FireEvent(int32_t id, int32_t value);
    int32_t Subscribe(const char* plugin, const char* event, QlxCallback callback);

private:
    struct MenuItem {
        std::string Plugin, Caption, Menu;
        QlxCallback Callback;
    };
    struct Event {
        int32_t Id;
        std::string Plugin, Name;
    };
    struct Subscription {
        std::string Plugin, Event;
        QlxCallback Callback;
    };
    struct Fired {
        std::string Name;
        int32_t Value;
    };

    void Report(const std::string& line);
    void Recorded(const std::string& line);
    void Deliver(const std::string& plugin, const std::string& event);

    int32_t version_ = QlxInterfaceVersion;
    std::string configDir_;
    bool record_ = false;
    void* library_ = nullptr;
    int (*entry_)(void*) = nullptr;
    QlxPluginApi api_{};

    std::mutex outputMutex_;
    Sink sink_;

    // Registrations come from the plug-in's caller thread; events from any.
    mutable std::mutex mutex_;
    std::condition_variable fired_;
    std::vector<MenuItem> menu_;
    std::vector<const QlxFuncDescriptor*> functions_;
    std::vector<Event> events_;
    std::vector<Subscription> subscriptions_;
    std::deque<Fired> pending_;
    std::vector<std::pair<std::string, std::function<void()>>> onEvent_;
};

// Text of one value read from a buffer by its descriptor, and the reverse.
std::string DecodeParam(const QlxParamDescriptor& param, const unsigned char* at);
// Bytes of one parameter from its texts (one per element, one for a char
// text); keep holds the texts that string pointers point to.
bool EncodeParam(const QlxParamDescriptor& param, const std::vector<std::string>& texts,
                 std::vector<unsigned char>* buffer, std::deque<std::string>* keep, std::string* error);
// Bytes one parameter takes in a buffer.
std::size_t ParamBytes(const QlxParamDescriptor& param);
// Elements of text one parameter takes on a call line.
std::size_t ParamTexts(const QlxParamDescriptor& param);

// The default configuration folder: $XDG_CONFIG_HOME/qlxhost/, else ~/.config/qlxhost/
// (relative folders count as unset); empty when neither is set.
std::string DefaultConfigDir();

}  // namespace qlxhost
