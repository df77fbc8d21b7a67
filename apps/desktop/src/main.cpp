/*
 * Program entry point; passes the arguments unchanged to desktop::run and returns its exit status.
 */
#include <desktop/entry.h>

int main(int argc, char** argv) {
    return quelvarn::desktop::run(argc, argv);
}
