/*
 * Entry point; the exit status is whatever cli::run returns.
 */
#include "kel_quarn_pool/cli/command_line.hpp"

int main(int argc, char** argv) { return kel_quarn_pool::cli::run(argc, argv); }
