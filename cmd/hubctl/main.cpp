/*
 * Runs ctl::Main and passes its result on as the exit status.
 */
#include "hub/ctl/ctl.h"

int main(int argc, char** argv) { return ctl::Main(argc, argv); }
