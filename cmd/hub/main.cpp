/*
 * Runs hub::Main; if that returns, the process exits with status 0.
 */
#include "hub/main.h"

int main(int argc, char** argv) { hub::Main(argc, argv); }
