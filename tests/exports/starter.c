/* Starts the tray program as a plug-in host does (InitPlugin), after changing
 * to the folder given, as a program may before its first call. */
#include <kelvane.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc > 1 && chdir(argv[1]) != 0) {
        perror(argv[1]);
        return 1;
    }
    InitPlugin();
    Exit();
    return 0;
}
