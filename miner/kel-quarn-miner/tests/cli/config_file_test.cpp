// The configuration file: its checks, its place in the order of precedence
// (command line, environment, file, defaults) and --print-config, through the
// real parser in this process.
#include "kel_quarn_miner/cli/args.hpp"
#include "kel_quarn_miner/cli/config_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kel_quarn_miner::cli {
namespace {

// Clears the variables a parse may read or a file may set, and puts them back.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Gathers the environment name of every config key from a fresh ArgParser, plus the variable
  // that names a config file. It saves their current values and unsets them, so a variable left in
  // the shell cannot change a parse. It then makes a temporary directory for the files the tests
  // write.
  void SetUp() override {
    ArgParser probe;
    // The binding yields the key name and its ConfigKey; only the environment name is kept.
    for (const auto& [name, key] : probe.config_keys()) names_.push_back(key.envname);
    names_.push_back(kConfigFileEnv);
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      // saved_ has one entry per names_ entry, in the same order, with nullopt for a variable that
      // was unset, so TearDown can tell restoring a value from removing one.
      saved_.emplace_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n.c_str());
    }
    // The process id in the name keeps test processes that run at the same time from sharing a
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("kel-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Matches saved_ to names_ by index. It sets back each saved value and removes each variable
    // that was absent, undoing any setenv a test made.
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
    // Deletes the directory together with every file a test wrote into it.
    std::filesystem::remove_all(dir_);
  }

  // Creates or truncates a file in the temporary directory and returns its full path.
  std::string write(const std::string& name, const std::string& text) {
    const auto path = (dir_ / name).string();
    // The temporary stream is flushed and closed at the end of this statement, before the path can
    // reach a parser.
    std::ofstream(path) << text;
    return path;
  }

  // Parses `args` (after the program name); returns the exit status if the
  // parse ends the program, with what it printed on standard output/error.
  std::optional<int> parse(ArgParser& parser, std::vector<std::string> args, std::string* out = nullptr,
                           std::string* err = nullptr) {
    // The parser reads argv[0] as the program name, so one is put first and the test's arguments
    // start at argv[1].
    args.insert(args.begin(), "kel-quarn-miner");
    std::vector<const char*> argv;
    // The pointers point into args, which lives until parse returns.
    for (const auto& a : args) argv.push_back(a.c_str());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // std::nullopt means the parse lets the program go on; a value is the exit status it chose.
    auto status = parser.parse(static_cast<int>(argv.size()), argv.data());
    // Both captures are always read back, even when the caller wants neither, so capturing has
    // stopped before the next parse.
    const std::string o = ::testing::internal::GetCapturedStdout();
    const std::string e = ::testing::internal::GetCapturedStderr();
    if (out != nullptr) *out = o;
    if (err != nullptr) *err = e;
    return status;
  }

  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
  std::filesystem::path dir_;
};

// config and print-config are command-line options, so a file that sets them is refused as using
// an unknown key. A list must be a non-empty array of strings, and an element holding a comma is
// refused too. A trailing comma is a JSON parse error, and nesting past four levels is refused.
TEST_F(ConfigFileTest, RefusesUnknownKeysWrongTypesAndHostileTexts) {
  const ConfigKeys keys = ArgParser().config_keys();
  struct Case {
    const char* text;
    const char* error;  // a fragment of the message
  };
  const Case cases[] = {
      {R"({"wallet": "w", "pool-prot": 1})", "unknown key 'pool-prot'"},
      {R"({"config": "other.json"})", "unknown key 'config'"},
      {R"({"print-config": true})", "unknown key 'print-config'"},
      {R"({"wallet": 5})", "key 'wallet' must be a string, got number"},
      {R"({"pool-port": 3333.5})", "key 'pool-port' must be an integer, got number"},
      {R"({"pool-port": true})", "key 'pool-port' must be an integer, got boolean"},
      {R"({"pool-tls": 1})", "key 'pool-tls' must be true or false, got number"},
      {R"({"pool": [1]})", "key 'pool' must be a list of strings, got array"},
      {R"({"pool": ["a:1,b:2"]})", "key 'pool' must be a list of strings, got array"},
      {R"({"pool": []})", "key 'pool' must be a list of strings, got array"},
      {R"({"device": {"a": 1}})", "key 'device' must be a string, got object"},
      {R"(["wallet"])", "must be a JSON object"},
      {R"({"wallet": "w",})", "parse_error"},
      {R"({"pool": [[[[["x"]]]]]})", "nesting deeper than 4 levels"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config_text(c.text, keys);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_NE(parsed.error().joined().find(c.error), std::string::npos) << c.text << " -> " << parsed.error().joined();
  }
  // The accepted file shows how each value becomes the flat text the option parser reads: a list
  // is joined with commas, and an integer or a boolean is written as its decimal or word form,
  // with the minus sign kept.
  auto good = parse_config_text(
      R"({"pool": ["a:1", "b:2"], "pool-port": 4000, "pool-tls": false, "zstd-level": -3,
          "pool-tls-fingerprint": ["", "ab"]})",
      keys);
  ASSERT_TRUE(good.ok()) << good.error().joined();
  EXPECT_EQ(good->at("pool"), "a:1,b:2");
  EXPECT_EQ(good->at("pool-port"), "4000");
  EXPECT_EQ(good->at("pool-tls"), "false");
  EXPECT_EQ(good->at("zstd-level"), "-3");
  // An empty list element stays as an empty field, so ["", "ab"] joins to ",ab".
  EXPECT_EQ(good->at("pool-tls-fingerprint"), ",ab");
}

TEST_F(ConfigFileTest, AnUnusableFileIsAStartUpErrorNamingIt) {
  // The wallet value alone is kConfigFileMaxBytes long, so with the braces and the key the file is
  // larger than the limit.
  const std::string big = write("big.json", "{\"wallet\": \"" + std::string(kConfigFileMaxBytes, 'w') + "\"}");
  const std::string unknown = write("unknown.json", R"({"wallet": "w", "colour": "blue"})");
  for (const auto& [path, fragment] : std::vector<std::pair<std::string, std::string>>{
           {big, "larger than 65536 bytes"},
           {unknown, "unknown key 'colour'"},
           {(dir_ / "missing.json").string(), "No such file or directory"}}) {
    ArgParser parser;
    std::string err;
    // A file that is too big, uses an unknown key or is missing ends the parse with status 1, and
    // the message names both the path and the cause.
    EXPECT_EQ(parse(parser, {"--config", path}, nullptr, &err), std::optional<int>(1));
    EXPECT_NE(err.find("Error: configuration file " + path), std::string::npos) << err;
    EXPECT_NE(err.find(fragment), std::string::npos) << err;
  }
  // A value of the right type that the option refuses is the parser's usage error.
  ArgParser parser;
  std::string err;
  // 70000 passes the file's integer check, but the pool-port option refuses it, so the status is
  // the usage status 2 rather than 1.
  EXPECT_EQ(parse(parser, {"--config", write("range.json", R"({"wallet": "w", "pool-port": 70000})")}, nullptr, &err),
            std::optional<int>(2));
  EXPECT_NE(err.find("pool-port"), std::string::npos) << err;
}

// zstd-level is set in both the file and the command line, and the command line's 4 wins.
// POOL_HOST beats the file's pool-host. POOL_WORKER set to empty leaves the file's worker in
// place. Keys given nowhere keep their defaults, such as gzip_level 6 and protocol "lucky".
TEST_F(ConfigFileTest, CommandLineThenEnvironmentThenFileThenDefaults) {
  const std::string path = write("rig.json", R"({
    "wallet": "file-wallet", "worker": "file-worker", "pool-host": "file-host", "zstd-level": 3,
    "pool-tls": false, "report-hashrate": false, "matrix-k": 2048, "pool": ["p1.example:1", "p2.example:2"],
    "temp-limit": 85
  })");
  ::setenv("POOL_HOST", "env-host", 1);
  ::setenv("POOL_WORKER", "", 1);  // empty: as if unset
  ArgParser parser;
  ASSERT_EQ(parse(parser, {"--config=" + path, "--zstd-level", "4"}), std::nullopt);
  const Args& a = parser.args();
  EXPECT_EQ(a.zstd_level, 4);                 // command line
  EXPECT_EQ(a.pool_host, "env-host");         // environment
  EXPECT_EQ(a.wallet, "file-wallet");         // file
  EXPECT_EQ(a.worker, std::optional<std::string>("file-worker"));
  EXPECT_FALSE(a.pool_tls);
  EXPECT_FALSE(a.report_hashrate);
  EXPECT_EQ(a.matrix_k, std::optional<std::size_t>(2048));
  EXPECT_EQ(a.temp_limit, std::optional<int>(85));
  EXPECT_EQ(a.pool, std::optional<std::string>("p1.example:1,p2.example:2"));
  EXPECT_EQ(a.gzip_level, 6u);                // default
  EXPECT_EQ(a.protocol, "lucky");
}

// With no --config option, the path held in kConfigFileEnv is read as the config file.
TEST_F(ConfigFileTest, TheFileNamedByTheEnvironmentIsRead) {
  ::setenv(kConfigFileEnv, write("env.json", R"({"wallet": "from-env-file"})").c_str(), 1);
  ArgParser parser;
  ASSERT_EQ(parse(parser, {}), std::nullopt);
  EXPECT_EQ(parser.args().wallet, "from-env-file");
}

// --print-config prints JSON and exits with 0. The output holds environment values (GPU_MINER_N as
// matrix-n), numbers in normal form ("0256" as 256) and defaults (matrix-m 2560, report-hashrate
// true). Keys with no value, such as worker, and the config key itself are left out.
TEST_F(ConfigFileTest, PrintConfigWritesAFileThatReadsBackToTheSameConfiguration) {
  ::setenv("GPU_MINER_N", "4096", 1);
  ArgParser first;
  std::string printed;
  ASSERT_EQ(parse(first, {"--wallet", "w1", "--pool", "a.example:1", "--pool-tls=false", "--noise-rank", "0256",
                          "--print-config"},
                  &printed),
            std::optional<int>(0));
  const auto json = nlohmann::json::parse(printed);
  EXPECT_EQ(json["wallet"], "w1");
  EXPECT_EQ(json["pool"], nlohmann::json::array({"a.example:1"}));
  EXPECT_EQ(json["pool-tls"], false);
  EXPECT_EQ(json["report-hashrate"], true);
  EXPECT_EQ(json["noise-rank"], 256);
  EXPECT_EQ(json["matrix-n"], 4096);
  EXPECT_EQ(json["matrix-m"], 2560);
  EXPECT_FALSE(json.contains("worker"));
  EXPECT_FALSE(json.contains("config"));
  ::unsetenv("GPU_MINER_N");

  ArgParser second;
  std::string again;
  ASSERT_EQ(parse(second, {"--config", write("printed.json", printed), "--print-config"}, &again),
            std::optional<int>(0));
  // Reading the printed file back and printing again must give the same bytes, so printing and
  // parsing agree on every key.
  EXPECT_EQ(again, printed);
}

// The fourth ConfigKey field marks api-token as secret, so config_json prints it as asterisks. The
// List value is split at its commas back into a JSON array.
TEST_F(ConfigFileTest, SecretsAreMaskedWhenPrinted) {
  ConfigKeys keys;
  keys["api-token"] = ConfigKey{ConfigValueKind::Text, "X_TOKEN", {}, true};
  keys["pool"] = ConfigKey{ConfigValueKind::List, "POOL", {}, false};
  const auto json = config_json({{"api-token", "hunter2"}, {"pool", "a:1,b:2"}}, keys);
  EXPECT_EQ(json.dump(), R"({"api-token":"********","pool":["a:1","b:2"]})");
}

}  // namespace
}  // namespace kel_quarn_miner::cli
