/*
 * Hands the command line to hub::app::Main; returning normally from it exits with status 0.
 */
#include "hub/app/main.h"

int main(int argc, char** argv) { hub::app::Main(argc, argv); }
