// MessageBoxA: one replaceable handler for every message box.
#include <stdio.h>

#include <atomic>

#include "winapi.h"

namespace {

std::atomic<MessageBoxHandler> gHandler{nullptr};

int DefaultMessageBox(HWND, const char* text, const char* caption, UINT) {
    fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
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
