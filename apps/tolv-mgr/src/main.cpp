#include "cli/cli.hpp"

int main(int argc, char** argv) { return tolv_mgr::run_cli(argc, argv); }
