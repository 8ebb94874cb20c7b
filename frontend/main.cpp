/*
 * Passes the command line to gui_main and exits with its result.
 */
#include "frontend/gui.h"

int main(int argc, char **argv) { return gui_main(argc, argv); }
