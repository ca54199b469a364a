/* The obvious stdio version of the same job, as a baseline: fgets into a 64-byte buffer,
 * strtok, atoi, and printf. Lines over 63 bytes and totals beyond 32 bits go wrong here. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char DELIM[] = "\t\n";

static void output(const char* key, int total) {
    if (total != 0) printf("%s\t%d\n", key, total);
}

int main(void) {
    char line[64];
    char key[64] = "";
    int total = 0;
    while (fgets(line, sizeof line, stdin) != NULL) {
        const char* k = strtok(line, DELIM);
        if (k == NULL) continue;
        if (strcmp(k, key) != 0) {
            output(key, total);
            strcpy(key, k);
            total = 0;
        }
        const char* c = strtok(NULL, DELIM);
        if (c != NULL) total += atoi(c);
    }
    output(key, total);
    return 0;
}
