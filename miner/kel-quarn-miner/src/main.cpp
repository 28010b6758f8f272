#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"Quarn pool miner for NVIDIA GPUs", "kel-quarn-miner"};
  app.set_version_flag("--version", "kel-quarn-miner 0.1.1");
  CLI11_PARSE(app, argc, argv);
  return 0;
}
