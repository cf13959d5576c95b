/*
 * Hands the arguments and environment to installerMain and returns its result.
 */
#include "installer/app_delegate.h"

int main(int argc, char** argv, char** envp) { return installerMain(argc, argv, envp); }
