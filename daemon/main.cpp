// The tray program Rotward. It takes no arguments.
#include "Rotwardwin.h"

int main() {
    return RotwardMain();
}
