// revozad: the backup agent.
//
//   revozad          run as the service (started by the service manager)
//   revozad start    the same
//   revozad debug    run in the foreground
//   revozad <other>  ask a running agent to stop
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "standalone/filesd/operation/operation.h"

namespace {

// The control API's address and the companion process's quit port.
constexpr const char* kAPIHost = "127.0.0.1";
constexpr int kAPIPort = 56001;
constexpr const char* kStopHost = "localhost";
constexpr const char* kCompanionHost = "localhost";
constexpr const char* kCompanionPort = "56006";

}  // namespace

int main(int argc, char** argv) {
  namespace op = revozad::operation;
  const std::vector<std::string> args(argv, argv + argc);
  // The TLS connections write through plain sockets: a peer that went away
  // must cost the connection, not the agent.
  revozad::platform::IgnoreBrokenPipes();
  const op::Mode mode = op::ParseCommandLine(args);
  if (mode != op::Mode::kNone) {
    op::Run(mode == op::Mode::kDebug,
            op::ProductionBody(args.empty() ? std::string() : args[0],
                               {kAPIHost, kAPIPort, kCompanionHost, kCompanionPort}));
  }
  op::ShutdownRequest(kStopHost, kAPIPort);
  // The agent's tasks never end by themselves: leave without running the
  // destructors they may still depend on.
  std::fflush(nullptr);
  std::_Exit(0);
}
