// revozad-backup-server: the reference backup server as a program.
//
//   revozad-backup-server make-pki <dir> [extra-host...]
//   revozad-backup-server serve --data <dir> --pki <dir> --users <file> [--port N]
//       [--account-port N] [--host H] [--public-host H] [--throttle BPS]
//       [--block-size N] [--scan-interval MINUTES]
//   revozad-backup-server restore --data <dir> --repo <id> --out <folder>
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pki.h"
#include "platform/files.h"
#include "server.h"
#include "store.h"

namespace bs = revozad::backupserver;
using revozad::Error;

namespace {

// Printed by Fail for every command line that cannot be used: a missing command, an unknown
// command, a bad flag list or a missing required flag.
constexpr const char* kUsage =
    "usage:\n"
    "  revozad-backup-server make-pki <dir> [extra-host...]\n"
    "  revozad-backup-server serve --data <dir> --pki <dir> --users <file> [--port N]\n"
    "      [--account-port N] [--host H] [--public-host H] [--throttle BPS]\n"
    "      [--block-size N] [--scan-interval MINUTES]\n"
    "  revozad-backup-server restore --data <dir> --repo <id> --out <folder>\n";

// Prints to stderr with the program prefix and returns 1, so callers can write `return Fail(...)`
// and have it become the exit status.
int Fail(const std::string& message) {
  fmt::print(stderr, "revozad-backup-server: {}\n", message);
  return 1;
}

// "--name value" pairs; every flag takes a value.
bool ParseFlags(const std::vector<std::string>& args, std::map<std::string, std::string>* flags) {
  // Walks the arguments in pairs. It fails on a token without "--" or a flag with no value after
  // it: {"--port", "9000", "--host"} fails at i=2 because 3 >= 3. A repeated flag keeps its last
  // value.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (!args[i].starts_with("--") || i + 1 >= args.size()) return false;
    (*flags)[args[i].substr(2)] = args[i + 1];
  }
  return true;
}

// Accepts only a whole, non-negative decimal. "12x" fails because used is 2, not 3, and "-5" fails
// the sign check. Out-of-range text makes stoll throw, and the catch turns that into false.
bool ToInt(const std::string& text, std::int64_t* out) {
  try {
    std::size_t used = 0;
    *out = std::stoll(text, &used);
    return used == text.size() && *out >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

int MakePKI(const std::vector<std::string>& args) {
  // The check keeps args[0] and args.begin() + 1 valid: the first argument is the folder and the
  // rest are extra server names.
  if (args.empty()) return Fail(kUsage);
  auto pki = bs::GeneratePKI(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!pki) return Fail(pki.error().String());
  if (Error err = bs::WritePKI(*pki, args[0])) return Fail(err.String());
  fmt::print("PKI written to {}: {}, {}, {}, {}, {}\n", args[0], bs::kCAFile, bs::kServerCertFile,
             bs::kServerKeyFile, bs::kClientCertFile, bs::kClientKeyFile);
  return 0;
}

int Serve(const std::vector<std::string>& args) {
  std::map<std::string, std::string> flags;
  if (!ParseFlags(args, &flags)) return Fail(kUsage);
  // Checked before any file is read, so a missing flag costs nothing and names itself in the
  // message.
  for (const char* required : {"data", "pki", "users"}) {
    if (!flags.contains(required))
      return Fail(fmt::format("--{} is required\n{}", required, kUsage));
  }
  bs::Options opts;
  opts.dataDir = flags["data"];
  // The PKI and the users file are loaded and parsed before the server exists, so any failure
  // exits with 1 before a socket is opened.
  auto pki = bs::LoadPKI(flags["pki"]);
  if (!pki) return Fail(pki.error().String());
  opts.pki = std::move(*pki);
  auto usersText = revozad::platform::ReadWholeFile(flags["users"]);
  if (!usersText) return Fail(usersText.error().String());
  auto users = bs::ParseUsers(*usersText);
  if (!users) return Fail(users.error().String());
  opts.users = std::move(*users);
  if (flags.contains("host")) opts.host = flags["host"];
  if (flags.contains("public-host")) opts.publicHost = flags["public-host"];
  // Ports stay text here and go into the options unparsed.
  if (flags.contains("port")) opts.port = flags["port"];
  if (flags.contains("account-port")) opts.accountPort = flags["account-port"];
  // n is reused by the three numeric flags; each flag overwrites it before use.
  std::int64_t n = 0;
  if (flags.contains("throttle")) {
    if (!ToInt(flags["throttle"], &n)) return Fail("--throttle needs a number");
    opts.maxBps = static_cast<std::uint64_t>(n);
  }
  if (flags.contains("block-size")) {
    // The upper bound is 52428800 - 4096 = 52424704, which stays below the 52428800-byte cap the
    // server puts on a frame body. Zero is refused as well.
    if (!ToInt(flags["block-size"], &n) || n == 0 || n > 52428800 - 4096) {
      return Fail("--block-size needs a positive number below 50 MiB");
    }
    opts.config.BlockSize = n;
  }
  if (flags.contains("scan-interval")) {
    // Zero is accepted; usage gives the unit as minutes.
    if (!ToInt(flags["scan-interval"], &n)) return Fail("--scan-interval needs a number");
    opts.config.ScanInterval = n;
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, writing to a peer that has gone away gives an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  bs::BackupServer server(std::move(opts));
  // If Start fails, the server's destructor calls Stop, which returns at once because the server
  // never started.
  if (Error err = server.Start()) return Fail(err.String());
  fmt::print("backup server on port {}, account endpoints on port {}\n", server.Port(),
             server.AccountPort());
  // The port line is flushed because stdout is fully buffered when it is a pipe, and a reader
  // would not see the line otherwise.
  std::fflush(stdout);
  int sig = 0;
  // The main thread waits here until SIGINT or SIGTERM, then stops the server and exits with 0.
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}

// Works on the data folder through Store alone, with no server or network.
int Restore(const std::vector<std::string>& args) {
  std::map<std::string, std::string> flags;
  if (!ParseFlags(args, &flags)) return Fail(kUsage);
  for (const char* required : {"data", "repo", "out"}) {
    if (!flags.contains(required))
      return Fail(fmt::format("--{} is required\n{}", required, kUsage));
  }
  auto store = bs::Store::Open(flags["data"]);
  if (!store) return Fail(store.error().String());
  auto stats = (*store)->Restore(flags["repo"], flags["out"]);
  if (!stats) return Fail(stats.error().String());
  fmt::print("restored {} files ({} bytes) and {} folders into {}\n", stats->files, stats->bytes,
             stats->folders, flags["out"]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail(kUsage);
  std::string command = argv[1];
  // Everything after the command goes to the chosen handler; an unknown command gets the usage
  // text and exit status 1.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "make-pki") return MakePKI(args);
  if (command == "serve") return Serve(args);
  if (command == "restore") return Restore(args);
  return Fail(kUsage);
}
