/* The version a program compiles against (ZARN_VERSION, from zarn/version.h) must be the one the
 * library reports at run time: the library keeps its own copy of the text, so a release that
 * bumps only one of them fails here. Exit status 0 when they agree. */
#include <stdio.h>
#include <string.h>

#include "zarn/zarn.h"

int main(void) {
    const char* runtime = zarn_Version();
    if (runtime == NULL || strcmp(runtime, ZARN_VERSION) != 0) {
        printf("zarn_Version() is \"%s\", ZARN_VERSION is \"%s\"\n", runtime != NULL ? runtime : "(null)",
               ZARN_VERSION);
        return 1;
    }
    printf("version %s\n", runtime);
    return 0;
}
