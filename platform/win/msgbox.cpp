// MessageBoxA: one replaceable handler for every message box.
#include <stdio.h>

#include <atomic>

#include "printable.h"
#include "winapi.h"

namespace {

std::atomic<MessageBoxHandler> gHandler{nullptr};

// One line: a name in the text (a motor's, a controller's) comes from outside.
int DefaultMessageBox(HWND, const char* text, const char* caption, UINT) {
    fprintf(stderr, "%s: %s\n", kelvane::Printable(caption ? caption : "").c_str(),
            kelvane::Printable(text ? text : "").c_str());
    return IDOK;
}

}  // namespace

extern "C" {

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
    MessageBoxHandler handler = gHandler.load();
    return (handler ? handler : DefaultMessageBox)(owner, text, caption, type);
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
    return gHandler.exchange(handler);
}

}  // extern "C"
