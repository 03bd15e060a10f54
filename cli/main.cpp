/*
 * Hands the process's arguments to ferryMain and returns its exit code.
 */
#include "cli/ferry_main.h"

int main(int argc, char** argv) { return ferry::cli::ferryMain(argc, argv); }
