// Entry point of vux.
#include <cstdio>

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    fprintf(stderr, "error: main(): vux is not built yet\n");
    return 1;
}
