/* A program built against an installed Kelvane, with only what the package
 * gives: the header from its include folder and -lKelvane. */
#include <kelvane.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const char* name = NULL;
    if (INF_GetMTypeName(0x85, &name) != 10 || strcmp(name, "X (4wires)") != 0) {
        fprintf(stderr, "consumer: wrong type name\n");
        return 1;
    }
    /* The bus folder that the test gave us is empty. */
    if (RefreshDevices() != -1 || SM_GetCountInAll() != 0) {
        fprintf(stderr, "consumer: found controllers on an empty bus\n");
        return 1;
    }
    Exit();
    puts("consumer: ok");
    return 0;
}
