// The program's command line, driven through the real binary in a child
// process with a controlled environment and the emulated (cpu) device.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Outcome {
  std::optional<int> status;  // absent when the test ended the child itself
  // Standard output and standard error are kept whole, so tests can search them by substring.
  std::string out;
  std::string err;
};

// Runs the miner; once every fragment in `until` has appeared on standard
// error it is sent `signals` (by default killed: it would go on to mine),
// otherwise it runs to its end (at most 30 s).
Outcome run_miner(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  const std::vector<std::string>& until = {}, const std::vector<int>& signals = {SIGKILL}) {
  // The strings outlive the char* arrays built from them, because posix_spawn reads those
  // pointers.
  std::vector<std::string> argv_s{KEL_MINER_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child sees only this environment plus the test's own variables. NO_COLOR keeps escape
  // codes out of the captured text.
  std::vector<std::string> env_s{"PATH=/usr/bin:/bin", "NO_COLOR=1"};
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Pipe failures are only EXPECTed, so a failing setup is reported while the run goes on.
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes to the pipes' write ends in place of descriptors 1 and 2, and it must not
  // hold the read ends.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  pid_t pid = 0;
  // argv[0] is a full path, because posix_spawn does not search PATH.
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends, so each read end reaches EOF once the child and anything it
  // started have closed theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);

  Outcome o;
  bool killed = false;
  bool signalled = false;
  // A 30 s bound for the whole run. Past it, the child is killed once and the test fails, but
  // reading continues until the pipes close.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (std::chrono::steady_clock::now() > deadline && !killed) {
      kill(pid, SIGKILL);
      killed = true;
      ADD_FAILURE() << "the miner did not end";
    }
    // The 100 ms poll tick lets the deadline be checked while the child is silent.
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so that a closed pipe is read once more, giving the 0 that removes it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file or a read error both close that pipe. The loop ends when both are closed.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
    }
    // Checked after every batch of reads. The signals are sent only once, as soon as all fragments
    // are present.
    if (!until.empty() && !signalled) {
      bool all = true;
      for (const auto& u : until) all = all && o.err.find(u) != std::string::npos;
      if (all) {
        for (const int sig : signals) {
          kill(pid, sig);
          // Only SIGKILL marks the run as killed. After SIGINT alone, the child's own exit status
          // is still recorded.
          killed = killed || sig == SIGKILL;
        }
        signalled = true;
      }
    }
  }
  // Reaped only after both pipes close. By then the child has normally exited.
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A child that was killed, or that died by a signal, leaves status empty. A test expecting a
  // number then fails.
  if (!killed && WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  return o;
}

// The emulated device with a small shape, so that a miner that gets past
// start-up allocates little.
const std::map<std::string, std::string> kCpu = {{"GPU_MINER_BACKEND", "cpu"}, {"POOL_WALLET", "quarn1user"},
                                                 {"GPU_MINER_M", "256"},         {"GPU_MINER_N", "256"},
                                                 {"GPU_MINER_K", "1024"},        {"GPU_MINER_NOISE_RANK", "64"}};

// The base map is taken by value. Keys in extra replace those in base.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& extra) {
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

// The version must be the whole standard output, newline included. The help text must name each
// option together with its environment variable.
TEST(CommandLine, VersionAndHelpExitZero) {
  const auto version = run_miner({"--version"}, {});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kel-quarn-miner 0.1.1\n");

  const auto help = run_miner({"--help"}, {});
  EXPECT_EQ(help.status, 0);
  for (const char* name : {"--protocol PROTOCOL", "POOL_PROTOCOL", "--report-hashrate", "--noise-rank NOISE_RANK",
                           "GPU_MINER_NOISE_RANK", "--backend BACKEND", "GPU_MINER_BACKEND"}) {
    EXPECT_NE(help.out.find(name), std::string::npos) << name;
  }
}

// Argument errors must exit with 2 and print their message as the first line of standard error.
// They must come before the "starting" banner, which shows that they are caught before any
// logging.
TEST(CommandLine, ParserErrorsExitTwoWithTheirMessageBeforeAnyLogLine) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* message;  // the first line on standard error
  };
  // Each case sets one option or its environment variable. An environment error still names the
  // option.
  const std::vector<Case> table = {
      {{}, {}, "--wallet is required"},
      {{"--wallet", "w", "--bogus"}, {}, "The following argument was not expected: --bogus"},
      {{"--wallet", "w", "-p", "x"}, {}, "The following arguments were not expected: x -p"},  // no short options
      {{"--wallet", "w", "--protocol", "solo"}, {}, "--protocol: solo not in {lucky,stratum,fortune}"},
      {{"--wallet", "w"}, {{"POOL_PROTOCOL", "solo"}}, "--protocol: solo not in {lucky,stratum,fortune}"},
      {{"--wallet", "w", "--pool-tls", "yes"}, {}, "--pool-tls: yes not in {true,false}"},  // true/false only
      {{"--wallet", "w"}, {{"POOL_TLS_VERIFY", "1"}}, "--pool-tls-verify: 1 not in {true,false}"},
      {{"--wallet", "w", "--pool-port", "70000"}, {}, "--pool-port: 70000 is out of range (0 to 65535)"},  // out of range
      {{"--wallet", "w", "--pool-port", "33a"}, {}, "--pool-port: not a decimal unsigned integer: 33a"},
      {{"--wallet", "w", "--noise-rank", "65536"}, {}, "--noise-rank: 65536 is out of range (0 to 65535)"},
      {{"--wallet", "w", "--matrix-m", "-1"}, {}, "--matrix-m: not a decimal unsigned integer: -1"},
      {{"--wallet", "w"}, {{"POOL_GZIP_LEVEL", "-1"}}, "--gzip-level: not a decimal unsigned integer: -1"},
      {{"--wallet", "w", "--zstd-level", "0x10"}, {}, "--zstd-level: not a decimal integer: 0x10"},
      {{"--wallet", "w", "--report-hashrate=false"}, {}, "report-hashrate was given a disallowed flag override"},
      {{"--wallet", "w"},
       {{"POOL_REPORT_HASHRATE", "no"}},
       "--report-hashrate: POOL_REPORT_HASHRATE must be true or false, got 'no'"},
      {{"--wallet", "w", "--backend", "opencl"}, {}, "--backend: opencl not in {cuda,cpu}"},
      {{"--wallet", "w", "--matrix-m", "99999999999999999999"}, {}, "--matrix-m: 99999999999999999999 is out of range (0 to 18446744073709551615)"},  // overflow is refused, never saturated
      {{"--wallet", "w", "--matrix-k", "18446744073709551616"}, {}, "--matrix-k: 18446744073709551616 is out of range (0 to 18446744073709551615)"},
      {{"--wallet", "w"}, {{"GPU_MINER_N", "18446744073709551616"}}, "--matrix-n: 18446744073709551616 is out of range (0 to 18446744073709551615)"},
      {{"--wallet", "w", "--zstd-level", "2147483648"}, {}, "--zstd-level: 2147483648 is out of range (-2147483648 to 2147483647)"},
      {{"--wallet", "w", "--zstd-level", "-2147483649"}, {}, "--zstd-level: -2147483649 is out of range (-2147483648 to 2147483647)"},
      {{"--wallet", "w"}, {{"POOL_GZIP_LEVEL", "4294967296"}}, "--gzip-level: 4294967296 is out of range (0 to 4294967295)"},
      {{"--wallet", "w", "--pool-port", "0x10"}, {}, "--pool-port: not a decimal unsigned integer: 0x10"},
      {{"--wallet", "w", "--noise-rank", "+"}, {}, "--noise-rank: not a decimal unsigned integer: +"},
      {{"--wallet", "w", "--temp-limit", "0x50"}, {}, "--temp-limit: not a decimal integer: 0x50"},
      {{"--wallet", "w"}, {{"GPU_TEMP_LIMIT", "85C"}}, "--temp-limit: not a decimal integer: 85C"},
      {{"--wallet", "w", "--temp-limit", "0"}, {}, "--temp-limit: Value 0 not in range 1 to 150"},
  };
  for (const auto& c : table) {
    const auto o = run_miner(c.args, c.env);
    const std::string shown = c.args.empty() ? "<none>" : c.args.back();
    EXPECT_EQ(o.status, 2) << shown << o.err;
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.message) << shown;
    // Any "starting" text would mean the banner was logged before the error.
    EXPECT_EQ(o.err.find("starting"), std::string::npos) << shown;
  }
}

// Errors found after parsing must exit with 1. The banner flag says whether the error comes before
// the "starting" line (pool address checks) or after it (device and shape checks).
TEST(CommandLine, StartUpErrorsExitOneWithTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
    bool banner;
  };
  // QUARN_CPU_DEVICES sets how many emulated devices exist, and QUARN_CPU_CC sets their compute
  // capability. With "0", the device check fails.
  const std::vector<Case> table = {
      {{"--pool", "host:"}, {}, "Error: invalid port in --pool: 'host:'", false},
      {{"--pool", "host:-1"}, {}, "Error: invalid port in --pool: 'host:-1'", false},
      {{"--pool", "host:70000"}, {}, "Error: invalid port in --pool: 'host:70000'", false},
      {{"--pool", "host"}, {}, "Error: --pool must be host:port (e.g. pool.example.org:3365), got 'host'", false},
      {{"--device", "0,x"}, {}, "Error: invalid device id: 'x'", true},
      {{"--device", ","}, {}, "Error: empty device list", true},
      {{}, {{"QUARN_CPU_DEVICES", "0"}}, "Error: no CUDA devices found", true},
      {{"--device", "0,1"}, {}, "Error: GPU 1: no such device; the platform reports 1 device(s)", true},
      {{"--noise-rank", "0"}, {}, "Error: GPU 0: noise rank must be at least 1 (--noise-rank)", true},
      {{"--matrix-k", "1536", "--noise-rank", "48"},
       {},
       "Error: GPU 0: noise rank 48 is not supported: it must be a power of two from 32 to 32768 (--noise-rank)",
       true},
      // Integers are decimal whatever their leading zeros: 0200 is two hundred (as octal it would be 128, a
      // multiple of the tile height), 010 is ten.
      {{"--matrix-m", "0200"}, {}, "Error: GPU 0: m=200 is not a multiple of the tile height 16", true},
      {{}, {{"GPU_MINER_M", "010"}}, "Error: GPU 0: m=10 is not a multiple of the tile height 16", true},
      {{"--proof-compression", "gzip", "--gzip-level", "12"},
       {},
       "Error: gzip level 12 is out of range: it must be 0 to 9 (--gzip-level)",
       true},
      {{}, {{"POOL_ZSTD_LEVEL", "23"}}, "Error: zstd level 23 is out of range: it must be -131072 to 22 (--zstd-level)",
       true},
      {{"--matrix-m", "64", "--matrix-k", "16", "--noise-rank", "16"},
       {},
       "Error: GPU 0: matrix shape m=64 n=256 k=16 is too small",
       true},
      {{"--matrix-m", "200"}, {}, "Error: GPU 0: m=200 is not a multiple of the tile height 16", true},
      {{"--matrix-m", "2560"},
       {{"QUARN_CPU_CC", "9.0"}, {"GPU_MINER_NOISE_RANK", "128"}},
       "Error: GPU 0 (compute capability 9.0, 2x64 fragment tile): shape m=2560 n=256 rank=128 is not supported",
       true},
  };
  // Every case runs on top of kCpu, so only the option under test differs from a shape that would
  // start.
  for (const auto& c : table) {
    const auto o = run_miner(c.args, with(kCpu, c.env));
    EXPECT_EQ(o.status, 1) << c.error << "\n" << o.err;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
    // Compares whether the banner appeared with the expected flag. For example, --pool errors must
    // have no banner.
    EXPECT_EQ(o.err.find("kel-quarn-miner v0.1.1 starting") != std::string::npos, c.banner) << c.error;
  }
}

#ifdef KEL_FAKE_DRIVER_DIR
// The cuda backend over a stand-in for the driver library, found where the
// real one would be: what a machine that cannot mine is told at start-up.
TEST(CommandLine, CudaStartUpRefusesWhatCannotMineWithItsReason) {
  // LD_LIBRARY_PATH points the cuda backend at the directory in KEL_FAKE_DRIVER_DIR. The
  // FAKE_CUDA_* variables pick the failure the library reports.
  const auto cuda = with(kCpu, {{"GPU_MINER_BACKEND", "cuda"}, {"LD_LIBRARY_PATH", KEL_FAKE_DRIVER_DIR}});
  // The first message is matched including its newline, so nothing may follow it on that line. The
  // memory case matches only the start of its message.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> table = {
      {{{"FAKE_CUDA_DRIVER_VERSION", "12040"}},
       "Error: the installed NVIDIA driver supports CUDA 12.4 (cuDriverGetVersion 12040), but this miner is built on "
       "the CUDA 13 runtime, which needs a driver for CUDA 13.0 or newer (cuDriverGetVersion 13000): driver branch "
       "R580 (Linux 580.65.06) or later; update the NVIDIA driver\n"},
      {{{"FAKE_CUDA_CC_ERROR", "101"}},
       "Error: GPU 0 (Fake GPU 0): cannot read the compute capability: CUDA_ERROR_INVALID_DEVICE\n"},
      {{{"FAKE_CUDA_FREE_BYTES", "1048576"}, {"FAKE_CUDA_TOTAL_BYTES", "1073741824"}},
       "Error: GPU 0 (Fake GPU 0): not enough free device memory: the shape needs "},
  };
  for (const auto& [env, error] : table) {
    const auto o = run_miner({}, with(cuda, env));
    EXPECT_EQ(o.status, 1) << error << "\n" << o.err;
    EXPECT_NE(o.err.find(error), std::string::npos) << o.err;
    // None of the start-up failures may print an "Xid" line.
    EXPECT_EQ(o.err.find("Xid"), std::string::npos) << o.err;
  }
  // A driver of CUDA 13.0 or newer passes and the plan's free-memory figure fits.
  const auto fine = run_miner({}, with(cuda, {{"FAKE_CUDA_DRIVER_VERSION", "13020"}}), {"Pool: lucky"});
  // This run is stopped once "Pool: lucky" appears. Reaching that line shows that the device
  // checks passed.
  EXPECT_NE(fine.err.find("Mining on 1 GPU(s): [0]"), std::string::npos) << fine.err;
}
#endif

// Each run is killed once all its expected fragments are on standard error. A fragment that never
// appears means waiting out the 30 s deadline and then failing.
TEST(CommandLine, StartUpLinesShowTheResolvedConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;
  };
  // The fortune protocol's own pool, TLS and proof settings, used when none are given.
  const std::string fortune_default =
      "Pool: fortune 203.0.113.60:3360 tls=true tls_verify=false (proof_field=plain_proof, compression=Zstd { level: "
      "6 }, auth_type=Some(\"v2\"), wire=Official)";
  // These cases cover: --pool beating --pool-host and --pool-port, a command-line host beating
  // POOL_HOST while POOL_PORT still applies, ports and levels read as decimal with a sign and
  // leading zeros allowed, and device lists trimmed with empty items dropped and order kept.
  const std::vector<Case> table = {
      {{},
       {},
       {"Mining on 1 GPU(s): [0]",
        "Pool: lucky 127.0.0.1:3333 tls=true tls_verify=false (proof_field=plain_proof, compression=Zstd { level: 6 "
        "}, auth_type=None, wire=LegacyDense)"}},
      {{"--protocol", "fortune"}, {}, {fortune_default}},
      {{"--protocol", "fortune", "--pool", "127.0.0.1:3333"}, {}, {fortune_default}},
      {{"--protocol", "fortune", "--pool-port", "4000"}, {}, {"Pool: fortune 203.0.113.60:4000 "}},
      {{"--pool", "[::1]:+3334", "--pool-host", "other", "--pool-port", "1"}, {}, {"Pool: lucky [::1]:3334 "}},
      {{"--pool-host", "cli-host"}, {{"POOL_HOST", "env-host"}, {"POOL_PORT", "4444"}}, {"Pool: lucky cli-host:4444 "}},
      {{"--pool-port", "03333"}, {}, {"Pool: lucky 127.0.0.1:3333 "}},  // decimal, not octal 1755
      {{}, {{"POOL_PORT", "+00080"}, {"POOL_ZSTD_LEVEL", "-05"}}, {"Pool: lucky 127.0.0.1:80 ", "Zstd { level: -5 }"}},
      {{"--protocol", "stratum", "--proof-compression", "gzip", "--gzip-level", "9", "--proof-wire-format", "official",
        "--pool-tls=false", "--proof-field", "pp"},
       {},
       {"Pool: stratum 127.0.0.1:3333 tls=false tls_verify=false (proof_field=pp, compression=Gzip { level: 9 }, "
        "auth_type=None, wire=Official)"}},
      {{"--proof-compression", "none"}, {{"POOL_ZSTD_LEVEL", "3"}}, {"compression=None,"}},
      {{}, {{"POOL_ZSTD_LEVEL", "3"}}, {"compression=Zstd { level: 3 }"}},
      {{"--device", " 0, 2 ,,1 "}, {{"QUARN_CPU_DEVICES", "3"}}, {"Mining on 3 GPU(s): [0, 2, 1]"}},
      {{}, {{"QUARN_CPU_DEVICES", "2"}}, {"Mining on 2 GPU(s): [0, 1]"}},
      {{},
       {{"KEL_MINER_LOG_DEVFEE", " Yes"}},
       {"Devfee: 2.00% to quarn1qjl0q4t997f5q3jtd03y9jftt6u68qlca7rtfaw34u2ffxm9h0w3qpjgfmd via 127.0.0.1:3333 "
        "tls=true tls_verify=false"}},
      {{}, {{"SPDLOG_LEVEL", "debug"}}, {"DEBUG] GPU 0: cc 0.0, pattern=contiguous-16x16, tile=16x16"}},
      {{}, {{"SPDLOG_LEVEL", "debug"}, {"QUARN_CPU_CC", "9.0"}}, {"DEBUG] GPU 0: cc 9.0, pattern=h100-wgmma-2x64, tile=2x64"}},
      {{}, {{"SPDLOG_LEVEL", "debug"}, {"QUARN_CPU_CC", "8.9"}}, {"GPU 0: cc 8.9, pattern=contiguous-16x16, tile=16x16"}},
      // Decimal whatever the leading zeros; the cpu backend has no telemetry to enforce it with.
      {{"--temp-limit", "085"},
       {},
       {"WARN ] --temp-limit 85 °C cannot be enforced: no GPU telemetry (the cpu backend has no GPU telemetry); "
        "mining without a temperature limit"}},
      {{}, {{"GPU_TEMP_LIMIT", "70"}}, {"--temp-limit 70 °C cannot be enforced"}},
  };
  for (const auto& c : table) {
    // The expected lines double as the stop condition, so each run ends as soon as all of them are
    // seen.
    const auto o = run_miner(c.args, with(kCpu, c.env), c.lines);
    for (const auto& line : c.lines) EXPECT_NE(o.err.find(line), std::string::npos) << line << "\n" << o.err;
  }
  // Without the switch there is no devfee line, and the debug lines need the filter.
  const auto quiet = run_miner({}, kCpu, {"Pool: lucky"});
  // Stops at the pool line. That line prints after the devfee and debug lines would have, so their
  // absence can be checked.
  EXPECT_EQ(quiet.err.find("Devfee:"), std::string::npos);
  EXPECT_EQ(quiet.err.find("DEBUG"), std::string::npos);
}

// The first line on standard error must be the banner, stamped in UTC ISO-8601 with milliseconds,
// with the level padded to five characters ("INFO ").
TEST(CommandLine, LogLinesCarryAUtcMillisecondStampAndAPaddedLevel) {
  const auto o = run_miner({}, kCpu, {"Pool: lucky"});
  // Anchored at both ends, so nothing may come before the stamp or after "starting".
  const std::regex banner(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO \] kel-quarn-miner v0\.1\.1 starting$)");
  const auto first_line = o.err.substr(0, o.err.find('\n'));
  EXPECT_TRUE(std::regex_match(first_line, banner)) << first_line;
}

// A small shape on the emulated device and a pool that refuses connections:
// the miner starts and waits for its first job until it is stopped.
TEST(CommandLine, SignalsStopTheMinerCleanlyOnceAndAtOnceTwice) {
  // Port 1 on localhost refuses the connection, so the miner keeps retrying and never gets a job
  // to mine.
  const std::vector<std::string> args = {"--pool", "127.0.0.1:1", "--pool-tls=false"};
  const auto env = with(kCpu, {{"SPDLOG_LEVEL", "debug"}});
  // Signals are sent only after this debug line, so they reach installed handlers rather than
  // killing the process.
  const std::vector<std::string> armed = {"Signal handlers installed; press Ctrl+C to stop (twice to force)."};

  // One SIGINT must give a clean stop and exit status 0.
  const auto once = run_miner(args, env, armed, {SIGINT});
  EXPECT_EQ(once.status, 0) << once.err;
  EXPECT_NE(once.err.find("Shutting down — waiting for in-flight attempts to finish…"), std::string::npos);
  EXPECT_NE(once.err.find("All miners stopped cleanly."), std::string::npos) << once.err;

  // Two different signals never merge while pending.
  const auto twice = run_miner(args, env, armed, {SIGINT, SIGTERM});
  // 130 is 128 plus SIGINT's number 2, and the clean-stop line must be missing.
  EXPECT_EQ(twice.status, 130) << twice.err;
  EXPECT_EQ(twice.err.find("All miners stopped cleanly."), std::string::npos) << twice.err;
}

// Skipped when the driver library can be loaded. Otherwise it checks that a miner with no backend
// set fails to start with status 1 and names the library it could not load.
TEST(CommandLine, TheCudaBackendWithoutADriverFailsCleanly) {
  if (void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL)) {
    dlclose(driver);
    GTEST_SKIP() << "this machine has the NVIDIA driver";
  }
  // The environment is empty, so the default backend is used, and the expected "libcuda.so.1"
  // message shows that it is the cuda one.
  const auto o = run_miner({"--wallet", "w"}, {});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("Error: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("libcuda.so.1"), std::string::npos) << o.err;
}

}  // namespace
