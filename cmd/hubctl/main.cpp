/*
 * Hands the command line to hub::ctl::Main, whose result becomes the exit status.
 */
#include "hub/ctl/ctl.h"

int main(int argc, char** argv) { return hub::ctl::Main(argc, argv); }
