// Entry point of kelvor: supervisor start-up lands here.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            printf("Usage:\n  kelvor [OPTION...] - block-storage daemon\n");
            return 0;
        }
    }
    fprintf(stderr, "kelvor: supervisor not built yet; try --help\n");
    return 1;
}
