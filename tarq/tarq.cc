// tarq: prints a SCSI device's identification.
#include <cstdio>

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    return 1;
}
